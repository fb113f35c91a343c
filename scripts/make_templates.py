#!/usr/bin/python3
"""Makes the report templates of the web root: one workbook per report kind
(rms, rmsA, media, wave, histog, fft), each holding one empty worksheet
"Sheet1" that the report fills. The wave, histog and fft reports put their
column titles in row 1, so their templates keep that row in view while the
4096 rows below scroll.

    scripts/make_templates.py [FOLDER]     (default: examples/webroot/template)

The files come out the same on every run (fixed entry times and order), so
the committed templates can be checked against this script.
"""
import os
import sys
import zipfile

KINDS = ("rms", "rmsA", "media", "wave", "histog", "fft")
TITLED_KINDS = ("wave", "histog", "fft")

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
CONTENT_TYPES_NS = "http://schemas.openxmlformats.org/package/2006/content-types"
REL_TYPE = REL_NS + "/"
CT = "application/vnd.openxmlformats-officedocument.spreadsheetml."

DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'

PLAIN_VIEW = '<sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews>'
TITLED_VIEW = ('<sheetViews><sheetView tabSelected="1" workbookViewId="0">'
               '<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>'
               '<selection pane="bottomLeft" activeCell="A2" sqref="A2"/>'
               '</sheetView></sheetViews>')

STYLES = (DECLARATION +
          '<styleSheet xmlns="%s">'
          '%%(numfmts)s'
          '<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>'
          '<fills count="2"><fill><patternFill patternType="none"/></fill>'
          '<fill><patternFill patternType="gray125"/></fill></fills>'
          '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
          '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
          '<cellXfs count="%%(xf_count)d"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
          '%%(xfs)s</cellXfs>'
          '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
          '</styleSheet>') % MAIN_NS


def styles_xml(number_formats=()):
    """The style sheet: the default cell format (style 0), then one format
    per number format code given (styles 1, 2...)."""
    numfmts = ""
    xfs = ""
    if number_formats:
        numfmts = '<numFmts count="%d">' % len(number_formats) + "".join(
            '<numFmt numFmtId="%d" formatCode="%s"/>' % (164 + i, code)
            for i, code in enumerate(number_formats)) + "</numFmts>"
        xfs = "".join('<xf numFmtId="%d" fontId="0" fillId="0" borderId="0" xfId="0" '
                      'applyNumberFormat="1"/>' % (164 + i) for i in range(len(number_formats)))
    return STYLES % {"numfmts": numfmts, "xfs": xfs, "xf_count": 1 + len(number_formats)}


def sheet_xml(view=PLAIN_VIEW, rows=""):
    """A worksheet whose sheet data holds the given row elements."""
    return (DECLARATION +
            '<worksheet xmlns="%s" xmlns:r="%s">' % (MAIN_NS, REL_NS) +
            '<dimension ref="A1"/>' + view +
            '<sheetFormatPr defaultRowHeight="15"/>' +
            ('<sheetData>%s</sheetData>' % rows if rows else '<sheetData/>') +
            '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>'
            '</worksheet>')


def workbook_parts(sheets, styles=None, shared_strings=None):
    """The parts of a workbook, in the order they are stored: sheets is a
    list of (sheet name, part name below xl/, worksheet XML)."""
    styles = styles or styles_xml()
    overrides = [("/xl/workbook.xml", CT + "sheet.main+xml")]
    overrides += [("/xl/" + part, CT + "worksheet+xml") for _, part, _ in sheets]
    overrides.append(("/xl/styles.xml", CT + "styles+xml"))
    if shared_strings is not None:
        overrides.append(("/xl/sharedStrings.xml", CT + "sharedStrings+xml"))
    content_types = (DECLARATION + '<Types xmlns="%s">' % CONTENT_TYPES_NS +
                     '<Default Extension="rels" ContentType='
                     '"application/vnd.openxmlformats-package.relationships+xml"/>'
                     '<Default Extension="xml" ContentType="application/xml"/>' +
                     "".join('<Override PartName="%s" ContentType="%s"/>' % o for o in overrides) +
                     '</Types>')
    root_rels = (DECLARATION + '<Relationships xmlns="%s">' % PACKAGE_REL_NS +
                 '<Relationship Id="rId1" Type="%sofficeDocument" Target="xl/workbook.xml"/>'
                 % REL_TYPE + '</Relationships>')
    workbook = (DECLARATION + '<workbook xmlns="%s" xmlns:r="%s">' % (MAIN_NS, REL_NS) +
                '<bookViews><workbookView activeTab="0"/></bookViews><sheets>' +
                "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (name, i + 1, i + 1)
                        for i, (name, _, _) in enumerate(sheets)) +
                '</sheets></workbook>')
    rels = [("rId%d" % (i + 1), "worksheet", part) for i, (_, part, _) in enumerate(sheets)]
    rels.append(("rId%d" % (len(sheets) + 1), "styles", "styles.xml"))
    if shared_strings is not None:
        rels.append(("rId%d" % (len(sheets) + 2), "sharedStrings", "sharedStrings.xml"))
    workbook_rels = (DECLARATION + '<Relationships xmlns="%s">' % PACKAGE_REL_NS +
                     "".join('<Relationship Id="%s" Type="%s%s" Target="%s"/>' % (i, REL_TYPE, t, p)
                             for i, t, p in rels) +
                     '</Relationships>')
    parts = [("[Content_Types].xml", content_types), ("_rels/.rels", root_rels),
             ("xl/workbook.xml", workbook), ("xl/_rels/workbook.xml.rels", workbook_rels)]
    parts += [("xl/" + part, xml) for _, part, xml in sheets]
    parts.append(("xl/styles.xml", styles))
    if shared_strings is not None:
        parts.append(("xl/sharedStrings.xml", shared_strings))
    return [(name, text.encode("utf-8")) for name, text in parts]


def template_parts(kind):
    view = TITLED_VIEW if kind in TITLED_KINDS else PLAIN_VIEW
    return workbook_parts([("Sheet1", "worksheets/sheet1.xml", sheet_xml(view))])


def write_workbook(path, parts):
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for name, data in parts:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    os.replace(tmp, path)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    folder = argv[1] if len(argv) > 1 else os.path.join(here, "..", "examples", "webroot", "template")
    os.makedirs(folder, exist_ok=True)
    for kind in KINDS:
        write_workbook(os.path.join(folder, kind + ".xlsx"), template_parts(kind))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
