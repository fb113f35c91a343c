/*
 * Reads a package's relationship and sheet lists, so that a sheet's name can be followed to the
 * part that holds it. ParseSheetList gives a sheet's relationship id, and ParseRelationships for
 * the same workbook part gives the list to look that id up in. Internal targets pass through
 * ResolveTarget there and come out as full part names. Nothing is kept between calls, and both
 * lists own their strings.
 */
#include "export/xlsx_package.h"

#include "export/xlsx.h"
#include "export/xlsx_xml.h"

#include <charconv>

namespace xlsx::detail {

// The result points into type and lives only as long as that text. The length test asks for the
// slash and at least one character after it, so a type ending in the bare slash gives empty.
std::string_view RelationshipKind(std::string_view type)
{
    for (std::string_view family : {kRelNs, kStrictRelNs})
        if (type.size() > family.size() + 1 && type.substr(0, family.size()) == family &&
            type[family.size()] == '/')
            return type.substr(family.size() + 1);
    return {};
}

namespace {

std::string PercentDecoded(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Both digits must be hexadecimal: "%20" becomes a space, while "%zz" or a "%2" at the end
        // is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += char(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The slash stays on, so a file name can be appended directly; a part at the root gives empty.
std::string_view FolderOf(std::string_view part)
{
    const size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

}  // namespace

std::string ResolveTarget(std::string_view sourcePart, std::string_view target)
{
    std::string path = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(FolderOf(sourcePart)) + std::string(target);
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Decoded before it is compared, so "%2E%2E" counts as ".." too. From "xl/workbook.xml",
        // the target "../docProps/app.xml" pushes xl, pops it again and ends as
        // "docProps/app.xml".
        const std::string segment = PercentDecoded(std::string_view(path).substr(start, end - start));
        if (segment == "..") {
            if (segments.empty())
                throw Error("relationship target " + std::string(target) + " leaves the package");
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string part;
    for (const std::string& s : segments)
        part += (part.empty() ? "" : "/") + s;
    return part;
}

std::string RelationshipsPartOf(std::string_view sourcePart)
{
    const std::string_view folder = FolderOf(sourcePart);
    return std::string(folder) + "_rels/" + std::string(sourcePart.substr(folder.size())) + ".rels";
}

std::vector<Relationship> ParseRelationships(const std::string& xml, std::string_view sourcePart)
{
    const std::string partName = RelationshipsPartOf(sourcePart);
    pugi::xml_document doc;
    ParseXml(doc, xml, partName);
    const pugi::xml_node root = doc.document_element();
    if (!IsElement(root, "Relationships", {kPackageRelNs}))
        throw Error(partName + " is not a relationships part");
    std::vector<Relationship> list;
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (!IsElement(n, "Relationship", {kPackageRelNs}))
            continue;
        Relationship r;
        r.id = n.attribute("Id").value();
        r.type = n.attribute("Type").value();
        r.external = std::string_view(n.attribute("TargetMode").value()) == "External";
        // An outside address is no part name, so it must not be resolved against the folder.
        r.target = r.external ? n.attribute("Target").value() : ResolveTarget(sourcePart, n.attribute("Target").value());
        list.push_back(std::move(r));
    }
    return list;
}

std::vector<SheetEntry> ParseSheetList(const std::string& xml, const std::string& partName)
{
    pugi::xml_document doc;
    ParseXml(doc, xml, partName);
    const pugi::xml_node root = doc.document_element();
    if (!IsElement(root, "workbook", {kMainNs, kStrictMainNs}))
        throw Error(partName + " is not a workbook");
    std::vector<SheetEntry> list;
    // Without a sheets element this is a null node, which has no children, and the list comes out
    // empty.
    const pugi::xml_node sheets = ChildByLocalName(root, "sheets");
    for (pugi::xml_node n = sheets.first_child(); n; n = n.next_sibling()) {
        if (!IsElement(n, "sheet", {kMainNs, kStrictMainNs}))
            continue;
        // Looked up by namespace, since the prefix is the file's own choice. A sheet without the
        // id is still listed, with an empty one.
        const char* id = AttributeIn(n, "id", {kRelNs, kStrictRelNs});
        list.push_back({n.attribute("name").value(), id ? id : ""});
    }
    return list;
}

}  // namespace xlsx::detail
