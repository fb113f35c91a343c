// The report folder "out" below the web root, emptied at shutdown.
#pragma once

class CJson;

// Removes every file and empty folder in "out" below the configuration's
// "WebRootDir" (%NAME% references expanded). A missing folder is nothing to
// do; an entry that cannot be removed is logged and left.
void CleanExportFolder(const CJson& config);
