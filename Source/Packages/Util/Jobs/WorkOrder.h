// Job system: a work order describes a graph of jobs in which each job's output feeds one input
// of one other job. Submitting it checks the graph, links the jobs and hands the ready ones to a
// controller.
#pragma once

#include <cstdint>

#include "Kestrave/RefCounted.h"
#include "Packages/Util/Jobs/Job.h"
#include "Packages/Util/Jobs/JobController.h"

namespace System_Jobs {
struct WorkOrderImpl;
} // namespace System_Jobs

namespace Kestrave::Jobs {

class WorkOrder
{
public:
    WorkOrder();
    ~WorkOrder();
    WorkOrder(const WorkOrder&) = delete;
    WorkOrder& operator=(const WorkOrder&) = delete;

    // Appends the job; its identifier (-1 for a null job, which is not added).
    int32_t AddJob(const RefPtr<Job>& job);
    // Null outside the list.
    RefPtr<Job> GetJob(int32_t id) const;
    // The output of `from` feeds input `input` of `to`. False when either job is unknown, the
    // input is not one of `to`'s required inputs, `from` already feeds a job, the input is
    // already fed, or it is already set directly.
    bool AddLink(int32_t from, int32_t to, int32_t input);
    // True when following the links from any job never comes back to a job already met, and each
    // required input of each job is either set directly or fed by a link, not both.
    bool Validate() const;
    // When valid: links the jobs, submits the ready ones and answers true.
    bool Submit(JobController& controller);

private:
    System_Jobs::WorkOrderImpl* m_pImpl;
};

} // namespace Kestrave::Jobs
