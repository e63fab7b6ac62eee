// Job system: the job record, its inputs and the hand-over of its output to the next job.
#include "Packages/Util/Jobs/Job.h"

#include "System/Debug/Assert.h"

namespace Kestrave::Jobs {

// Keeps a job's inputs and result and links it to its successor. Inputs arrive through SetInput
// until IsReady holds, Execute then records success or failure, and PassOutput must come after it
// because it reads that record.
Job::Job(int32_t numRequiredInputs) : m_numRequiredInputs(numRequiredInputs)
{
    if (m_numRequiredInputs > MAX_INPUTS) {
        KESTRAVE_ASSERT_FAILED("m_numRequiredInputs<=MAX_INPUTS", "");
        m_numRequiredInputs = MAX_INPUTS;
    }
    if (m_numRequiredInputs < 0)
        m_numRequiredInputs = 0;
}

Job::~Job() = default;

bool Job::IsReady()
{
    for (int32_t i = 0; i < m_numRequiredInputs; ++i)
        if (!m_inputs[i])
            return false;
    return true;
}

bool Job::HasInput(int32_t index) const
{
    if (index < 0 || index >= m_numRequiredInputs)
        return false;
    return static_cast<bool>(m_inputs[index]);
}

void Job::SetInput(int32_t index, JobData* data)
{
    if (index < 0 || index >= MAX_INPUTS)
        return;
    m_inputs[index] = data;
}

void Job::SetNext(const RefPtr<Job>& next, int32_t input)
{
    m_next = next;
    m_nextInput = input;
}

void Job::Execute()
{
    if (m_cancelled) {
        m_succeeded = false;
        return;
    }
    m_succeeded = Run();
}

RefPtr<Job> Job::PassOutput()
{
    if (!m_next || m_nextInput < 0 || m_nextInput >= MAX_INPUTS)
        return RefPtr<Job>();
    // Success without an output counts as a failure here.
    if (m_succeeded && m_output) {
        m_next->SetInput(m_nextInput, m_output.Get());
        m_output = nullptr;
    } else {
        // The empty data fills the slot so that the next job can still become ready; its Execute
        // then skips Run and its own PassOutput carries the cancellation further.
        m_next->SetInput(m_nextInput, new JobData());
        m_next->m_cancelled = true;
    }
    return m_next;
}

} // namespace Kestrave::Jobs
