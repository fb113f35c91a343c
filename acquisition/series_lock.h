// The locks of the series that the acquisition writes while pages draw them.
#pragma once

#include "core/shared_recursive_mutex.h"

#include <memory>

// The acquisition goes first: its refresh takes the plot lock exclusively
// every 300 ms, and the trigger board's analysis task takes the trigger
// view's lock at each event, while pages draw under them shared. Writers
// first, pages that keep drawing (each draw stretched by a busy machine)
// cannot keep those writes out: they wait only for the draws under way.
inline std::shared_ptr<lib::shared_recursive_mutex> MakeAcquisitionSeriesLock()
{
    return std::make_shared<lib::shared_recursive_mutex>(lib::shared_recursive_mutex::preference::writers_first);
}
