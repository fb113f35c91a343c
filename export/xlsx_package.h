// The package's part names and relationships: which part is the workbook,
// and which part holds a worksheet of a given name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xlsx::detail {

// Namespaces and relationship types of transitional and strict files.
inline constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kStrictMainNs = "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";
inline constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // a part name (no leading '/'), or an outside address
    bool external = false;
};

// The relationship type's last segment when it is one of the two office
// document families ("worksheet", "officeDocument"...), else empty.
std::string_view RelationshipKind(std::string_view type);

// The part a relationship target names, relative to the source part's
// folder (or absolute with a leading '/'), with "." and ".." resolved and
// %XX decoded; xlsx::Error when it leaves the package.
std::string ResolveTarget(std::string_view sourcePart, std::string_view target);
// "_rels/.rels" for the package (sourcePart empty), "xl/_rels/workbook.xml.rels"
// for "xl/workbook.xml".
std::string RelationshipsPartOf(std::string_view sourcePart);

// The relationships of sourcePart read from its relationships part's XML.
std::vector<Relationship> ParseRelationships(const std::string& xml, std::string_view sourcePart);

struct SheetEntry {
    std::string name;
    std::string relationshipId;
};
// The workbook part's sheet list, in order.
std::vector<SheetEntry> ParseSheetList(const std::string& xml, const std::string& partName);

}  // namespace xlsx::detail
