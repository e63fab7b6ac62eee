// Job system: work orders, their links, the graph check and submission.
#include "Packages/Util/Jobs/WorkOrder.h"

#include <vector>

namespace System_Jobs {

// Builds a job graph as a list of jobs plus a list of links that refer to them by index. Jobs and
// links are recorded first. Validate then walks the links without changing anything, and Submit
// writes them into the jobs only once that check passes. Because a job has at most one outgoing
// link, the graph is a set of chains that may merge but never branch.
struct WorkOrderLink
{
    int32_t from;
    int32_t to;
    int32_t input;
};

struct WorkOrderImpl
{
    std::vector<Kestrave::Jobs::RefPtr<Kestrave::Jobs::Job>> m_jobs; // the identifier is the index
    std::vector<WorkOrderLink> m_links;

    const WorkOrderLink* LinkFrom(int32_t from) const
    {
        // The first match is the only one, since AddLink refuses a second link from the same job;
        // null marks the end of a chain.
        for (const WorkOrderLink& link : m_links)
            if (link.from == from)
                return &link;
        return nullptr;
    }
    bool InputLinked(int32_t to, int32_t input) const
    {
        for (const WorkOrderLink& link : m_links)
            if (link.to == to && link.input == input)
                return true;
        return false;
    }
    // Also rejects the -1 that AddJob gives for a null job, so that result can be passed straight
    // to AddLink.
    bool Known(int32_t id) const { return id >= 0 && id < static_cast<int32_t>(m_jobs.size()); }
};

} // namespace System_Jobs

namespace Kestrave::Jobs {

using namespace System_Jobs;

WorkOrder::WorkOrder() : m_pImpl(new WorkOrderImpl()) {}

WorkOrder::~WorkOrder()
{
    delete m_pImpl;
}

int32_t WorkOrder::AddJob(const RefPtr<Job>& job)
{
    if (!job)
        return -1;
    m_pImpl->m_jobs.push_back(job);
    return static_cast<int32_t>(m_pImpl->m_jobs.size()) - 1;
}

RefPtr<Job> WorkOrder::GetJob(int32_t id) const
{
    if (!m_pImpl->Known(id))
        return RefPtr<Job>();
    return m_pImpl->m_jobs[id];
}

bool WorkOrder::AddLink(int32_t from, int32_t to, int32_t input)
{
    if (!m_pImpl->Known(from) || !m_pImpl->Known(to))
        return false;
    Job* target = m_pImpl->m_jobs[to].Get();
    if (input < 0 || input >= target->GetNumRequiredInputs())
        return false;
    if (m_pImpl->LinkFrom(from) || m_pImpl->InputLinked(to, input) || target->HasInput(input))
        return false;
    m_pImpl->m_links.push_back({from, to, input});
    return true;
}

bool WorkOrder::Validate() const
{
    const int32_t count = static_cast<int32_t>(m_pImpl->m_jobs.size());
    // Following the links from each job must never come back to a job already met.
    for (int32_t start = 0; start < count; ++start) {
        // Starts afresh for each job, so chains that merge (0 to 2 and 1 to 2) are not taken for a
        // cycle. A link from a job to itself, which AddLink accepts, fails at the first step.
        std::vector<bool> met(count, false);
        met[start] = true;
        for (const WorkOrderLink* link = m_pImpl->LinkFrom(start); link;
             link = m_pImpl->LinkFrom(link->to)) {
            if (met[link->to])
                return false;
            met[link->to] = true;
        }
    }
    // Each required input is set directly or fed by a link: exactly one of the two.
    for (int32_t id = 0; id < count; ++id) {
        const Job* job = m_pImpl->m_jobs[id].Get();
        // HasInput is asked again here because an input may have been set directly after its link
        // was added.
        for (int32_t input = 0; input < job->GetNumRequiredInputs(); ++input)
            if (job->HasInput(input) == m_pImpl->InputLinked(id, input))
                return false;
    }
    return true;
}

bool WorkOrder::Submit(JobController& controller)
{
    if (!Validate())
        return false;
    for (const WorkOrderLink& link : m_pImpl->m_links)
        m_pImpl->m_jobs[link.from]->SetNext(m_pImpl->m_jobs[link.to], link.input);
    // Collected before the first submission: once jobs run, ProcessResults on another thread may
    // make a later job ready and submit it itself, and a check made then would submit it twice.
    std::vector<RefPtr<Job>> ready;
    for (RefPtr<Job>& job : m_pImpl->m_jobs)
        if (job->IsReady())
            ready.push_back(job);
    for (RefPtr<Job>& job : ready)
        controller.Submit(job);
    return true;
}

} // namespace Kestrave::Jobs
