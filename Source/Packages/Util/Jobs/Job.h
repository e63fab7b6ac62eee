// The job system: dependent units of work run on worker threads.
//
// A Job has up to four input slots and one output, each a reference-counted JobData; it is ready
// when all its required inputs are present. A job may name the job that takes its output (and
// which input of it); when the job has run, its output moves there. A job that failed, or was
// cancelled, passes an empty JobData downstream and cancels the job there, so a failure flows
// through the rest of a graph without running it.
#pragma once

#include <cstdint>

#include "Kestrave/RefCounted.h"

namespace Kestrave::Jobs {

// Base of every job input and output; a plain JobData stands for a missing result.
class JobData : public Lock::RefCounted
{
public:
    ~JobData() override = default;
};

class Job : public Lock::RefCounted
{
public:
    static constexpr int32_t MAX_INPUTS = 4;

    // A count above MAX_INPUTS is an assertion and becomes MAX_INPUTS (a negative one, 0).
    explicit Job(int32_t numRequiredInputs);
    ~Job() override;

    // The work; true on success.
    virtual bool Run() = 0;
    // Selects the worker pool that runs the job.
    virtual int32_t GetKind() = 0;
    // True when inputs 0 to m_numRequiredInputs - 1 are all present.
    virtual bool IsReady();

    // False for an index outside the required inputs, else whether the input is present.
    bool HasInput(int32_t index) const;
    // Stores the data in the input (a reference is taken, the old one dropped); an index outside
    // the four slots is ignored.
    void SetInput(int32_t index, JobData* data);
    JobData* GetOutput() const { return m_output.Get(); }
    int32_t GetRefCount() const { return RefCount(); }
    int32_t GetNumRequiredInputs() const { return m_numRequiredInputs; }
    bool IsCancelled() const { return m_cancelled; }
    bool Failed() const { return !m_succeeded; }
    bool RunsInline() const { return m_runInline; }
    // The job that takes this job's output, into the given input.
    void SetNext(const RefPtr<Job>& next, int32_t input);

    // A cancelled job fails without running; otherwise the result of Run.
    void Execute();
    // Moves the output (or, after a failure, an empty input and the cancellation) to the next
    // job and returns it; null without a next job.
    RefPtr<Job> PassOutput();

protected:
    int32_t m_numRequiredInputs;
    RefPtr<JobData> m_inputs[MAX_INPUTS];
    RefPtr<JobData> m_output;
    RefPtr<Job> m_next;
    int32_t m_nextInput = 0;
    bool m_runInline = false; // run on the submitting thread instead of a pool thread
    bool m_succeeded = true;  // the result of the last run
    bool m_cancelled = false; // the job must not run
};

} // namespace Kestrave::Jobs
