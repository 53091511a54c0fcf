/*
 * Gathers stereo frames on the calling thread and passes them in chunks through a short queue to
 * one thread that writes them. One mutex and one condition variable serve both sides, and emptied
 * buffers travel back through spare_ for reuse. Call finish before destruction, since stop
 * discards whatever is still queued.
 */
#include "writer.h"

#include <pthread.h>
#include <signal.h>

namespace sy_play {
namespace {

// Blocks are handed over gathered into chunks of this many frames: few
// hand-overs, little memory.
constexpr std::size_t chunk_frames = 32768;
constexpr std::size_t max_queued = 2;

}  // namespace

background_writer::background_writer(write_call write) : write_(std::move(write)) {
    // The thread starts with these blocked, so the signals reach the thread
    // that checks for them, and no write is cut short by one.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

background_writer::~background_writer() { stop(); }

void background_writer::stop() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queued_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void background_writer::push(const float *frames, std::size_t count) {
    gathering_.insert(gathering_.end(), frames, frames + 2 * count);
    // A frame is two floats, so the threshold is 65536 floats; a larger push goes over whole, not
    // split.
    if (gathering_.size() >= 2 * chunk_frames) hand_over();
}

void background_writer::hand_over() {
    if (gathering_.empty()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ != nullptr || queued_.size() < max_queued; });
    // failure_ is never reset, so every later hand-over of gathered frames throws again.
    if (failure_ != nullptr) std::rethrow_exception(failure_);
    queued_.push_back(std::move(gathering_));
    gathering_.clear();
    if (!spare_.empty()) {
        gathering_ = std::move(spare_.back());
        spare_.pop_back();
        // The spare still holds old samples; clearing drops them but keeps the capacity.
        gathering_.clear();
    }
    lock.unlock();
    changed_.notify_all();
}

void background_writer::finish() {
    hand_over();
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: run takes a block off before writing it, and busy_ covers that
    // gap.
    changed_.wait(lock, [&] { return failure_ != nullptr || (queued_.empty() && !busy_); });
    if (failure_ != nullptr) std::rethrow_exception(failure_);
}

void background_writer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !queued_.empty(); });
        if (closing_) return;
        std::vector<float> block = std::move(queued_.front());
        queued_.pop_front();
        busy_ = true;
        // The write runs unlocked, so the caller can queue more meanwhile.
        lock.unlock();
        std::exception_ptr failure;
        try {
            write_(block.data(), block.size() / 2);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        busy_ = false;
        spare_.push_back(std::move(block));
        if (failure != nullptr) {
            failure_ = failure;
            queued_.clear();
        }
        changed_.notify_all();
        // The thread ends after a failure, yet stays joinable for stop.
        if (failure_ != nullptr) return;
    }
}

}  // namespace sy_play
