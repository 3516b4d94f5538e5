#include "desktop-app/model/work_executor.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace sonvella {
namespace {

// Runs `work` and posts its outcome to the owner; a posted call to a destroyed owner is dropped.
void runAndPost(QObject* owner, const std::stop_token& stop, const WorkExecutor::Work& work, WorkExecutor::Done done) {
  std::exception_ptr error;
  try {
    work(stop);
  } catch (...) {
    error = std::current_exception();
  }
  QMetaObject::invokeMethod(owner, [done = std::move(done), error] { done(error); }, Qt::QueuedConnection);
}

class ThreadPoolExecutor final : public WorkExecutor {
 public:
  explicit ThreadPoolExecutor(int threads) { pool_.setMaxThreadCount(threads); }
  ~ThreadPoolExecutor() override { pool_.waitForDone(); }

  void run(QObject* owner, std::stop_token stop, Work work, Done done) override {
    pool_.start([owner, stop = std::move(stop), work = std::move(work), done = std::move(done)]() mutable {
      runAndPost(owner, stop, work, std::move(done));
    });
  }
  void waitForDone() override { pool_.waitForDone(); }

 private:
  QThreadPool pool_;
};

// Delivers posted events, and the events their handlers post in turn: a `done` that finishes a
// future reaches the future's watchers one posting later.
void deliverPostedEvents() {
  for (int round = 0; round < 8; ++round) QCoreApplication::processEvents();
}

}  // namespace

std::shared_ptr<WorkExecutor> makeThreadPoolExecutor(int threads) {
  return std::make_shared<ThreadPoolExecutor>(threads);
}

void SteppedExecutor::run(QObject* owner, std::stop_token stop, Work work, Done done) {
  queue_.push_back({owner, std::move(stop), std::move(work), std::move(done)});
}

bool SteppedExecutor::runNext() {
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (!job.owner) continue;
    runAndPost(job.owner, job.stop, job.work, std::move(job.done));
    deliverPostedEvents();
    return true;
  }
  return false;
}

void SteppedExecutor::runUntilIdle() {
  deliverPostedEvents();
  while (runNext()) {
  }
}

}  // namespace sonvella
