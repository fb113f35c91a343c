/*
 * Gives both text areas of an axis the same surface and makes setting changes under its lock,
 * updating changed alongside.
 */
#include "plot/axis_base.h"

namespace libimg {

axisbase::axisbase(std::shared_ptr<containerbase> surface) : labelarea(surface), tickarea(surface)
{
}

void axisbase::setmin(double v)
{
    store(min, v);
}

void axisbase::setautoscale(bool on)
{
    store(autoscale, on);
}

bool axisbase::setfont(const std::string& name)
{
    std::lock_guard hold(lock);
    const bool found = labelarea.setfont(name);
    changed = found;
    return found;
}

} // namespace libimg
