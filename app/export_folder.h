// The report folder "out" below the web root, emptied at shutdown.
#pragma once

class CJson;

// Removes every file, link and empty folder in "out" below the
// configuration's "WebRootDir" (%NAME% references expanded); a link is
// removed itself, never followed. A missing folder is nothing to do; an
// "out" that reports cannot go into (ReportFolderRefusal: a link leads it
// out of the web root, or to the template or the data folder) is logged and
// left as it is, and so is an entry that cannot be removed. Waits for the
// removals within the bound of a command's file work (10 s), then logs that
// the folder was not emptied and returns: they go on alone.
void CleanExportFolder(const CJson& config);
