#!/usr/bin/python3
"""Independent reader of workbooks written by the workbook layer's tests:
openpyxl for the cells, zipfile and ElementTree for the container and the
worksheet XML.

    xlsx_check.py make FIXTURE OUT          writes a test template
    xlsx_check.py check WRITTEN TEMPLATE EXPECTED.json
    xlsx_check.py templates FOLDER          the committed report templates
                                            equal what the script makes

Exit status 0 when every check holds; each failure is printed.
"""
import json
import os
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import make_templates as mt  # noqa: E402

import openpyxl  # noqa: E402
from openpyxl.utils.cell import column_index_from_string, coordinate_from_string  # noqa: E402
from openpyxl.utils.escape import unescape  # noqa: E402

M = "{%s}" % mt.MAIN_NS
R = "{%s}" % mt.REL_NS
P = "{%s}" % mt.PACKAGE_REL_NS

# --- test templates --------------------------------------------------------


def fixture_styled():
    """Two worksheets; "Sheet1" is the second and is stored as data2.xml,
    while sheet1.xml is the other sheet "Notes". Sheet1 already holds a
    number in a cell with a number format, a formula, a shared string and
    rows with span hints."""
    shared = (mt.DECLARATION + '<sst xmlns="%s" count="2" uniqueCount="2">' % mt.MAIN_NS +
              '<si><t>note</t></si><si><t>kept</t></si></sst>')
    notes = mt.sheet_xml(rows='<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>7</v></c></row>')
    sheet1 = mt.sheet_xml(
        view='<sheetViews><sheetView workbookViewId="0"/></sheetViews>',
        rows='<row r="2" spans="2:3"><c r="B2" s="1"><v>1.5</v></c><c r="C2" s="2"><f>B2*2</f><v>3</v></c></row>'
             '<row r="4" spans="4:4" ht="20" customHeight="1"><c r="D4" t="s"><v>1</v></c></row>'
             '<row r="6"><c r="A6" s="1"/><c r="F6"><v>9</v></c></row>')
    return mt.workbook_parts([("Notes", "worksheets/sheet1.xml", notes),
                              ("Sheet1", "worksheets/data2.xml", sheet1)],
                             styles=mt.styles_xml(["0.000", "0.00E+00"]), shared_strings=shared)


def fixture_prefixed():
    """Prefixed main namespace ("x:"), another prefix for relationships,
    indented XML, and rows and cells without references."""
    sheet = (mt.DECLARATION +
             '<x:worksheet xmlns:x="%s" xmlns:rel="%s">\n' % (mt.MAIN_NS, mt.REL_NS) +
             '  <x:sheetData>\n'
             '    <x:row>\n      <x:c><x:v>1</x:v></x:c>\n      <x:c><x:v>2</x:v></x:c>\n    </x:row>\n'
             '    <x:row r="3">\n      <x:c r="B3"><x:v>3</x:v></x:c>\n      <x:c><x:v>4</x:v></x:c>\n    </x:row>\n'
             '  </x:sheetData>\n'
             '</x:worksheet>\n')
    parts = dict(mt.workbook_parts([("Sheet1", "worksheets/sheet1.xml", sheet)]))
    parts["xl/workbook.xml"] = (
        mt.DECLARATION + '<x:workbook xmlns:x="%s" xmlns:rel="%s">' % (mt.MAIN_NS, mt.REL_NS) +
        '<x:sheets><x:sheet name="Sheet1" sheetId="1" rel:id="rId1"/></x:sheets></x:workbook>').encode()
    return list(parts.items())


def fixture_bare():
    """A worksheet with neither a dimension nor sheet data."""
    sheet = mt.DECLARATION + '<worksheet xmlns="%s"><pageMargins left="0.7" right="0.7" top="0.75" ' \
        'bottom="0.75" header="0.3" footer="0.3"/></worksheet>' % mt.MAIN_NS
    return mt.workbook_parts([("Sheet1", "worksheets/sheet1.xml", sheet)])


def fixture_chartsheet():
    """"Sheet1" names a relationship that is no worksheet."""
    parts = dict(mt.template_parts("rms"))
    parts["xl/_rels/workbook.xml.rels"] = parts["xl/_rels/workbook.xml.rels"].replace(
        b"/worksheet\"", b"/chartsheet\"")
    return list(parts.items())


def fixture_unordered():
    """Rows out of order: a broken file that the layer refuses."""
    return mt.workbook_parts([("Sheet1", "worksheets/sheet1.xml", mt.sheet_xml(
        rows='<row r="3"><c r="A3"><v>1</v></c></row><row r="2"><c r="A2"><v>1</v></c></row>'))])


def fixture_no_sheet1():
    return mt.workbook_parts([("Data", "worksheets/sheet1.xml", mt.sheet_xml())])


def fixture_bomb():
    """A sheet that unpacks to 17 MiB of blanks from a few kilobytes."""
    return mt.workbook_parts([("Sheet1", "worksheets/sheet1.xml",
                               mt.sheet_xml(rows='<row r="1">%s</row>' % (" " * (17 << 20))))])


def fixture_many_cells():
    """1,048,577 cells, the most a sheet may hold and one more, in 4 MiB."""
    rows = ['<row>%s</row>' % ("<c/>" * 16384)] * 64 + ['<row><c/></row>']
    return mt.workbook_parts([("Sheet1", "worksheets/sheet1.xml", mt.sheet_xml(rows="".join(rows)))])


def claims_size(data, part, size):
    """The archive with the unpacked size of part, in its local header and
    in the central directory, replaced by size: the data stays as it was."""
    data = bytearray(data)
    name = part.encode()
    for signature, name_length_at, size_at, header in ((b"PK\x03\x04", 26, 22, 30), (b"PK\x01\x02", 28, 24, 46)):
        at = data.find(signature)
        while at >= 0:
            n = int.from_bytes(data[at + name_length_at:at + name_length_at + 2], "little")
            if data[at + header:at + header + n] == name:
                data[at + size_at:at + size_at + 4] = size.to_bytes(4, "little")
            at = data.find(signature, at + 4)
    return bytes(data)


FIXTURES = {
    "template": lambda: mt.template_parts("histog"),
    "styled": fixture_styled,
    "prefixed": fixture_prefixed,
    "bare": fixture_bare,
    "chartsheet": fixture_chartsheet,
    "unordered": fixture_unordered,
    "no_sheet1": fixture_no_sheet1,
    "bomb": fixture_bomb,
    "many_cells": fixture_many_cells,
    "claimed_size": lambda: mt.template_parts("rms"),
}

# Applied to the written file of the fixture.
PATCHES = {
    "claimed_size": lambda data: claims_size(data, "xl/worksheets/sheet1.xml", 4000000000),
}

# --- checks ----------------------------------------------------------------


class Failures:
    def __init__(self):
        self.items = []

    def __call__(self, text):
        self.items.append(text)


def sheet_part(z, name):
    """The part of the worksheet called name, through the workbook's
    relationships."""
    rels = ET.fromstring(z.read("_rels/.rels"))
    wb_part = next(r.get("Target") for r in rels.iter(P + "Relationship")
                   if r.get("Type").endswith("/officeDocument")).lstrip("/")
    wb = ET.fromstring(z.read(wb_part))
    rid = next(s.get(R + "id") for s in wb.iter(M + "sheet") if s.get("name") == name)
    folder = wb_part.rsplit("/", 1)[0]
    wb_rels = ET.fromstring(z.read(folder + "/_rels/" + wb_part.rsplit("/", 1)[1] + ".rels"))
    target = next(r.get("Target") for r in wb_rels.iter(P + "Relationship") if r.get("Id") == rid)
    return target.lstrip("/") if target.startswith("/") else folder + "/" + target


def ref_key(ref):
    letters, row = coordinate_from_string(ref)
    return row, column_index_from_string(letters)


def check_sheet_xml(xml, expected, fail):
    root = ET.fromstring(xml)
    cells = {}
    last_row = 0
    for row in root.iter(M + "row"):
        r = int(row.get("r"))
        if r <= last_row:
            fail("row %d after row %d" % (r, last_row))
        last_row = r
        last_col = 0
        for c in row.findall(M + "c"):
            ref = c.get("r")
            row_no, col = ref_key(ref)
            if row_no != r:
                fail("cell %s in row %d" % (ref, r))
            if col <= last_col:
                fail("cell %s out of order in row %d" % (ref, r))
            last_col = col
            cells[ref] = c
    if cells:
        keys = [ref_key(k) for k in cells]
        lo = (min(k[0] for k in keys), min(k[1] for k in keys))
        hi = (max(k[0] for k in keys), max(k[1] for k in keys))
        want = openpyxl.utils.get_column_letter(lo[1]) + str(lo[0])
        if hi != lo:
            want += ":" + openpyxl.utils.get_column_letter(hi[1]) + str(hi[0])
    else:
        want = "A1"
    dims = root.findall(M + "dimension")
    if len(dims) != 1 or dims[0].get("ref") != want:
        fail("dimension %s, expected %s" % ([d.get("ref") for d in dims], want))
    order = [child.tag for child in root]
    if M + "dimension" in order and M + "sheetData" in order and \
            order.index(M + "dimension") > order.index(M + "sheetData"):
        fail("dimension after the sheet data")
    for ref in expected.get("numbers", []):
        c = cells.get(ref)
        if c is None:
            fail("no cell %s" % ref)
            continue
        v = c.find(M + "v")
        if c.get("t") is not None or c.find(M + "f") is not None or v is None:
            fail("number cell %s: %s" % (ref, ET.tostring(c)))
        elif not re.fullmatch(r"-?\d+(\.\d+)?(E[+-]\d+)?", v.text or ""):
            fail("number cell %s holds %r" % (ref, v.text))
    for ref in expected.get("texts", []):
        c = cells.get(ref)
        if c is None or c.get("t") != "inlineStr" or c.find(M + "is") is None or c.find(M + "v") is not None:
            fail("text cell %s: %s" % (ref, None if c is None else ET.tostring(c)))
    for ref in expected.get("empty", []):
        c = cells.get(ref)
        if c is None or len(c) or c.get("t") is not None:
            fail("empty cell %s: %s" % (ref, None if c is None else ET.tostring(c)))
    for ref, style in expected.get("styles", {}).items():
        c = cells.get(ref)
        if c is None or c.get("s") != style:
            fail("cell %s style %s, expected %s" % (ref, None if c is None else c.get("s"), style))


def non_empty_cells(ws):
    """The cells the sheet holds a value in (only those read, not the whole
    range). openpyxl leaves the format's _xHHHH_ escapes in texts, which
    spreadsheet programs decode: so does this reader."""
    return {c.coordinate: unescape(c.value) if isinstance(c.value, str) else c.value
            for c in ws._cells.values() if c.value is not None}


def same_value(got, want):
    if isinstance(want, str) or isinstance(got, str):
        return isinstance(got, str) and isinstance(want, str) and got == want
    return not isinstance(got, bool) and isinstance(got, (int, float)) and got == want


def check(written, template, expected_path):
    fail = Failures()
    with open(expected_path) as f:
        expected = json.load(f)
    sheet_name = expected.get("sheet", "Sheet1")

    with zipfile.ZipFile(written) as zw, zipfile.ZipFile(template) as zt:
        if zw.testzip() is not None:
            fail("bad CRC in %s" % zw.testzip())
        if zw.namelist() != zt.namelist():
            fail("entries %s, template has %s" % (zw.namelist(), zt.namelist()))
        part = sheet_part(zt, sheet_name)
        for name in zt.namelist():
            if name != part and name in zw.namelist() and zw.read(name) != zt.read(name):
                fail("entry %s differs from the template's" % name)
        check_sheet_xml(zw.read(part), expected, fail)

    wb = openpyxl.load_workbook(written)
    ws = wb[sheet_name]
    got = non_empty_cells(ws)
    want = expected["cells"]
    for ref in sorted(set(got) | set(want), key=ref_key):
        if ref not in want:
            fail("unexpected cell %s = %r" % (ref, got[ref]))
        elif ref not in got:
            fail("missing cell %s, expected %r" % (ref, want[ref]))
        elif not same_value(got[ref], want[ref]):
            fail("cell %s = %r, expected %r" % (ref, got[ref], want[ref]))
    for ref, code in expected.get("number_formats", {}).items():
        if ws[ref].number_format != code:
            fail("cell %s number format %r, expected %r" % (ref, ws[ref].number_format, code))
    for name, cells in expected.get("other_sheets", {}).items():
        other = non_empty_cells(wb[name])
        if other != cells:
            fail("sheet %s holds %r, expected %r" % (name, other, cells))
    return fail.items


def check_templates(folder):
    fail = Failures()
    for kind in mt.KINDS:
        path = os.path.join(folder, kind + ".xlsx")
        with zipfile.ZipFile(path) as z:
            got = [(i.filename, z.read(i)) for i in z.infolist()]
        if got != mt.template_parts(kind):
            fail("%s differs from what scripts/make_templates.py makes" % path)
        wb = openpyxl.load_workbook(path)
        if wb.sheetnames != ["Sheet1"] or wb["Sheet1"].max_row != 1 or wb["Sheet1"]["A1"].value is not None:
            fail("%s: sheets %s" % (path, wb.sheetnames))
    return fail.items


def main(argv):
    if len(argv) == 4 and argv[1] == "make":
        mt.write_workbook(argv[3], FIXTURES[argv[2]]())
        if argv[2] in PATCHES:
            with open(argv[3], "rb") as f:
                data = PATCHES[argv[2]](f.read())
            with open(argv[3], "wb") as f:
                f.write(data)
        return 0
    if len(argv) == 5 and argv[1] == "check":
        failures = check(argv[2], argv[3], argv[4])
    elif len(argv) == 3 and argv[1] == "templates":
        failures = check_templates(argv[2])
    else:
        print(__doc__)
        return 2
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
