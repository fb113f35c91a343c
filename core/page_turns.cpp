#include "core/page_turns.h"

#include "platform/scheduling.h"

#include <algorithm>

namespace {

constexpr size_t kProcessorsPerTurn = 4;

} // namespace

size_t PageShare()
{
    static const size_t share = std::max<size_t>(1, UsableProcessors() / kProcessorsPerTurn);
    return share;
}

PageTurns::PageTurns(size_t turns) : m_turns(std::max<size_t>(1, turns)), m_admitted(m_turns) {}

PageTurns::Turn::Turn(PageTurns& turns) : m_turns(turns) { m_turns.Take(); }

PageTurns::Turn::~Turn() { m_turns.Give(); }

void PageTurns::Take()
{
    std::unique_lock hold(m_lock);
    const uint64_t ticket = m_nextTicket++;
    m_given.wait(hold, [&] { return ticket < m_admitted; });
}

void PageTurns::Give()
{
    {
        std::lock_guard hold(m_lock);
        ++m_admitted;
    }
    m_given.notify_all();
}

size_t PageTurns::Waiting()
{
    std::lock_guard hold(m_lock);
    return m_nextTicket > m_admitted ? size_t(m_nextTicket - m_admitted) : 0;
}

PageTurns& ThePageTurns()
{
    static PageTurns turns(PageShare());
    return turns;
}
