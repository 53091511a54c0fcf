// Writing blocks on a thread of their own, so that the next block renders
// while the last one goes to the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sy_play {

class background_writer {
public:
    using write_call = std::function<void(const float *frames, std::size_t count)>;

    // write runs on the writer's thread, one block at a time, in order.
    // The stop signals stay with the calling thread.
    explicit background_writer(write_call write);
    ~background_writer();   // drops what is not written yet
    background_writer(const background_writer &) = delete;
    background_writer &operator=(const background_writer &) = delete;

    // Queues a copy of the block; waits while a few chunks are queued already.
    // Rethrows what an earlier write threw.
    void push(const float *frames, std::size_t count);
    // Waits until every block is written; rethrows what a write threw.
    void finish();

private:
    void hand_over();   // queues what is gathered
    void run();
    void stop();

    write_call write_;
    std::vector<float> gathering_;   // the calling thread's, until handed over
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<float>> queued_;
    std::vector<std::vector<float>> spare_;
    std::exception_ptr failure_;
    bool closing_ = false;
    bool busy_ = false;
    std::thread thread_;
};

}  // namespace sy_play
