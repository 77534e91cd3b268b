#include "MacAmbervaleKit/core/BlockingWork.hpp"

namespace velto {

boost::asio::thread_pool& BlockingWork::pool() {
    // Four threads: enough that one slow tool (a stop waits up to seconds)
    // does not hold up the next client's listing, few enough to stay cheap.
    static boost::asio::thread_pool workers(4);
    return workers;
}

}  // namespace velto
