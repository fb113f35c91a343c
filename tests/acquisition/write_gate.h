// Stands in for a run data file's write that does not return, as on a file
// system that stopped answering: while the gate is closed every write waits
// until it opens (before it begins, or before its rename). Shared: a writer thread left behind keeps it through the
// write it holds.
#pragma once

#include "acquisition/run_file.h"
#include "acquisition/run_file_writer.h"
#include "tests/support/hold_gate.h"

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

class WriteGate {
public:
    static std::shared_ptr<WriteGate> Make() { return std::make_shared<WriteGate>(); }

    // Writes that hold while the gate is closed, the others (and all once
    // it is open) written as WriteRunRecords writes them.
    RunFileWriter::Write Write()
    {
        return [gate = m_gate](const std::string& path, uint32_t run, uint32_t event,
                   std::span<const BOARDRECORD> records, const RunFileCommit& commit) {
            gate->Through(path);
            return WriteRunRecords(path, run, event, records, commit);
        };
    }

    // The same, held once the file is whole and its commit has let it take
    // its name, before the rename: a disk that holds the rename.
    RunFileWriter::Write RenameWrite()
    {
        return [gate = m_gate](const std::string& path, uint32_t run, uint32_t event,
                   std::span<const BOARDRECORD> records, const RunFileCommit& commit) {
            return WriteRunRecords(path, run, event, records, [&] {
                const bool may = !commit || commit();
                if (may)
                    gate->Through(path);
                return may;
            });
        };
    }

    void Close() { m_gate->Close(); }
    void Open() { m_gate->Open(); }
    // Waits until a write is held; its path.
    bool WaitHeld(std::string* path = nullptr, std::chrono::milliseconds wait = std::chrono::seconds(30))
    {
        return m_gate->WaitHeld(path, 1, wait);
    }
    // Waits until no write is held: every one released has gone on.
    bool WaitNoneHeld(std::chrono::milliseconds wait = std::chrono::seconds(30)) { return m_gate->WaitNoneHeld(wait); }
    // Every write that came, held or not.
    std::vector<std::string> Paths() { return m_gate->Labels(); }

private:
    std::shared_ptr<HoldGate> m_gate = HoldGate::Make();
};
