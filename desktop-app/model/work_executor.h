#pragma once
// The one way the desktop models run work off the main thread. `work` runs elsewhere with the
// caller's stop token; `done` gets its error (null on success) on the owner's thread, through the
// owner's event queue, and never once the owner is gone. The app runs work on thread pools; tests
// queue it and run it step by step on their own thread, so they drive the models without polling.
#include <QObject>
#include <QPointer>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

namespace sonvella {

class WorkExecutor {
 public:
  using Work = std::function<void(std::stop_token)>;
  using Done = std::function<void(std::exception_ptr)>;

  virtual ~WorkExecutor() = default;
  // `owner` lives on the thread `done` must run on. Work must not touch the owner directly, only
  // through posted events; it may run after the owner is gone unless the owner waits (waitForDone).
  virtual void run(QObject* owner, std::stop_token stop, Work work, Done done) = 0;
  // Returns once every work started here has ended. Owners call it on destruction after stopping
  // their work, so no work outlives what it reports to.
  virtual void waitForDone() = 0;
};

// Work on a pool of its own with at most `threads` threads.
std::shared_ptr<WorkExecutor> makeThreadPoolExecutor(int threads);

// For tests: work waits in a queue until the test runs it, on the test's thread. `done` is posted
// to the owner as the pool's would be and delivered by runNext()/runUntilIdle(). Work whose owner
// is gone is dropped unrun.
class SteppedExecutor final : public WorkExecutor {
 public:
  void run(QObject* owner, std::stop_token stop, Work work, Done done) override;
  // Queued work is never run behind the test's back, so there is nothing to wait for.
  void waitForDone() override {}

  // Work queued and not yet run.
  std::size_t pending() const { return queue_.size(); }
  // Runs the oldest queued work and delivers the events it posted (its `done` among them).
  // False when nothing was queued.
  bool runNext();
  // Runs work and delivers events until no work is left, including work that finished work starts.
  void runUntilIdle();

 private:
  struct Job {
    QPointer<QObject> owner;
    std::stop_token stop;
    Work work;
    Done done;
  };
  std::deque<Job> queue_;
};

}  // namespace sonvella
