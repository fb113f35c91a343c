#include "core/page_turns.h"

#include "platform/clock.h"
#include "platform/scheduling.h"

#include <algorithm>

namespace {

constexpr size_t kProcessorsPerTurn = 4;
// Each reply also costs the sending and the wake-ups around it, outside the
// turn: a twentieth of the time in turns leaves the readout nine tenths of
// its rate beside pages that poll back to back.
constexpr double kTimeShare = 0.05;
// The processor time the turns may take at once after a quiet while: a few
// requests' worth, so pages that ask now and then are never made to wait.
constexpr std::chrono::duration<double> kBurst = std::chrono::milliseconds(20);

thread_local std::chrono::nanoseconds t_charged{0};

std::chrono::nanoseconds ThisThreadsCpu()
{
    return std::chrono::nanoseconds(ThreadCpuNs());
}

} // namespace

size_t PageShare()
{
    static const size_t share = std::max<size_t>(1, UsableProcessors() / kProcessorsPerTurn);
    return share;
}

double PageTime()
{
    static const double time = double(UsableProcessors()) * kTimeShare;
    return time;
}

PageTurns::PageTurns(size_t turns, double processors, CpuClock cpu)
    : m_turns(std::max<size_t>(1, turns))
    , m_rate(processors)
    , m_cpu(cpu ? std::move(cpu) : CpuClock(ThisThreadsCpu))
    , m_credit(kBurst)
    , m_refilled(Clock::now())
{
}

PageTurns::Turn::Turn(PageTurns& turns) : m_turns(turns)
{
    m_turns.Take();
    m_cpuStart = m_turns.m_cpu();
    m_chargedStart = t_charged;
}

PageTurns::Turn::~Turn() { m_turns.Give(m_turns.m_cpu() - m_cpuStart + (t_charged - m_chargedStart)); }

void PageTurns::ChargeThisThread(std::chrono::nanoseconds time)
{
    t_charged += time;
}

void PageTurns::Refill(Clock::time_point now)
{
    m_credit = std::min<std::chrono::duration<double>>(kBurst, m_credit + (now - m_refilled) * m_rate);
    m_refilled = now;
}

void PageTurns::Take()
{
    std::unique_lock hold(m_lock);
    const uint64_t ticket = m_nextTicket++;
    for (;;) {
        if (ticket != m_nextTurn || m_holders >= m_turns) {
            m_given.wait(hold);
            continue;
        }
        const Clock::time_point now = Clock::now();
        Refill(now);
        if (m_credit.count() > 0)
            break;
        // Next in line, a turn free: it comes once the time is made up.
        m_given.wait_until(hold, now + std::chrono::duration_cast<Clock::duration>(-m_credit / m_rate) +
                                     Clock::duration(1));
    }
    ++m_nextTurn;
    ++m_holders;
    // The asker after this one may find a turn free too.
    m_given.notify_all();
}

void PageTurns::Give(std::chrono::nanoseconds cost)
{
    {
        std::lock_guard hold(m_lock);
        Refill(Clock::now());
        m_credit -= cost;
        --m_holders;
    }
    m_given.notify_all();
}

size_t PageTurns::Waiting()
{
    std::lock_guard hold(m_lock);
    return size_t(m_nextTicket - m_nextTurn);
}

std::chrono::duration<double> PageTurns::Credit()
{
    std::lock_guard hold(m_lock);
    Refill(Clock::now());
    return m_credit;
}

PageTurns& ThePageTurns()
{
    static PageTurns turns(PageShare(), PageTime());
    return turns;
}
