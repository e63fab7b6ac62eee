// Server schedules: the change points of usage over the day made from time slots, and the usage
// at a time of day.
#include "Packages/Streaming/Manifests/ManifestInfo.h"

namespace Kestrave::Streaming::Manifests {
namespace {

// Inserts {time, usage}; end (0: none) is where the schedule's previous usage takes over again.
void InsertPoint(std::vector<SchedulePoint>& schedule, Kestrave::Time::Timestamp time,
                 int32_t usage, Kestrave::Time::Timestamp end)
{
    size_t at = 0;
    while (at < schedule.size() && schedule[at].time < time)
        ++at;
    if (at == schedule.size()) {
        schedule.push_back({time, usage});
        if (end != 0)
            schedule.push_back({end, 100});
        return;
    }
    schedule.insert(schedule.begin() + static_cast<std::ptrdiff_t>(at), {time, usage});
    if (end == 0) {
        // No end: the usage holds to midnight. (Moving the next point to 0:00 would leave it
        // behind the later points and hand the rest of the day its usage.)
        schedule.resize(at + 1);
        return;
    }
    const size_t moved = at + 1;
    schedule[moved].time = end;
    while (moved + 1 < schedule.size() && schedule[moved + 1].time <= end) {
        schedule[moved].usage = schedule[moved + 1].usage;
        schedule.erase(schedule.begin() + static_cast<std::ptrdiff_t>(moved + 1));
    }
}

} // namespace

void AttachTimeslot(ServerItem& server, const TimeslotItem& slot)
{
    if (slot.m_StartTime == slot.m_EndTime) {
        server.m_Schedule.clear();
        InsertPoint(server.m_Schedule, 0, slot.m_Usage, 0);
    } else if (slot.m_EndTime < slot.m_StartTime) {
        InsertPoint(server.m_Schedule, 0, slot.m_Usage, slot.m_EndTime);
        InsertPoint(server.m_Schedule, slot.m_StartTime, slot.m_Usage, 0);
    } else {
        InsertPoint(server.m_Schedule, slot.m_StartTime, slot.m_Usage, slot.m_EndTime);
    }
}

int32_t UsageAt(const ServerItem& server, Kestrave::Time::Timestamp timeOfDay)
{
    if (!server.m_Enabled)
        return 0;
    int32_t usage = 0;
    for (const SchedulePoint& point : server.m_Schedule) {
        if (point.time > timeOfDay)
            break;
        usage = point.usage;
    }
    return usage;
}

Kestrave::Time::Timestamp CurrentTimeOfDay()
{
    Kestrave::Time::Calendar now{};
    Kestrave::Time::ToCalendar(Kestrave::Time::Now(), &now);
    Kestrave::Time::Calendar day{};
    day.year = 2000;
    day.month = 1;
    day.day = 1;
    day.hour = now.hour;
    day.minute = now.minute;
    Kestrave::Time::Timestamp time = 0;
    if (!Kestrave::Time::FromCalendar(&day, &time))
        return 0;
    return time;
}

} // namespace Kestrave::Streaming::Manifests
