// Pointer latency on a simulator's display, from the write that asks for a
// move to the X event it causes, both timed on this process's steady clock:
// the sender and the observer are one program, so no clocks are compared.
//
//   input_latency both <display> <port> <pin> <udid> <count>
//   input_latency xdotool <display> <count>
//   input_latency flood <display> <port> <pin> <udid> <rate per second> <seconds>
//
// "both" measures ours, "move" frames written to the input port after one
// "down", and xte, one persistent xte fed "mousemove x y" lines after
// "mousedown 1", taking turns in blocks of 100 events. "xdotool" runs one
// `xdotool mousemove x y` per event. Each of these waits for its event's own
// MotionNotify before the next is sent; ours reads its acknowledgements
// after that MotionNotify, not while waiting for it. "flood" writes moves at
// a fixed rate without waiting, and reports what was acknowledged and the
// p95 latency of the first and the last second. run.sh prints them side by
// side.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEventTimeout = std::chrono::seconds(2);
constexpr int kWarmUp = 20;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The root window of the display, watched for pointer motion.
class Observer {
public:
    explicit Observer(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) throw std::runtime_error("cannot open display " + name);
        XSelectInput(display_, DefaultRootWindow(display_), PointerMotionMask);
        XSync(display_, False);
    }
    ~Observer() { XCloseDisplay(display_); }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    int width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
    int height() const { return DisplayHeight(display_, DefaultScreen(display_)); }
    int fd() const { return ConnectionNumber(display_); }

    // Every motion already read, with the time it was read.
    template <class Seen>
    void drain(Seen&& seen) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MotionNotify) seen(event.xmotion.x_root, event.xmotion.y_root, Clock::now());
        }
    }

private:
    Display* display_;
};

// The input port, framed as a 4-byte big-endian length and JSON.
class InputPort {
public:
    InputPort(int port, const std::string& pin) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to the input port");
        }
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        send("{\"type\":\"inputHello\",\"pin\":\"" + pin + "\"}");
        while (replies_.empty()) readSome();
        if (replies_.front().find("\"armed\":true") == std::string::npos) {
            throw std::runtime_error("the PIN did not arm the connection: " + replies_.front());
        }
        replies_.clear();
    }
    ~InputPort() { ::close(fd_); }
    InputPort(const InputPort&) = delete;
    InputPort& operator=(const InputPort&) = delete;

    int fd() const { return fd_; }

    void send(const std::string& json) {
        const std::uint32_t length = htonl(static_cast<std::uint32_t>(json.size()));
        std::string framed(reinterpret_cast<const char*>(&length), 4);
        framed += json;
        std::size_t sent = 0;
        while (sent < framed.size()) {
            const ssize_t n = ::send(fd_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("the input port closed");
            sent += static_cast<std::size_t>(n);
        }
    }

    // Reads what is there (blocking for at least one byte unless told not
    // to wait), counting the applied acknowledgements of numbered events.
    void readSome(bool wait = true) {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, wait ? 0 : MSG_DONTWAIT);
        if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) throw std::runtime_error("the input port closed");
        buffer_.append(chunk, static_cast<std::size_t>(n));
        while (buffer_.size() >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, buffer_.data(), 4);
            length = ntohl(length);
            if (buffer_.size() < 4 + length) break;
            std::string reply = buffer_.substr(4, length);
            buffer_.erase(0, 4 + length);
            if (reply.find("\"type\":\"inputAck\"") != std::string::npos &&
                reply.find("\"applied\":true") != std::string::npos && reply.find("\"seq\":") != std::string::npos) {
                ++applied_;
            }
            replies_.push_back(std::move(reply));
        }
    }
    std::size_t applied() const { return applied_; }

private:
    int fd_;
    std::string buffer_;
    std::vector<std::string> replies_;
    std::size_t applied_ = 0;
};

// Moves carry a seq, so their acknowledgements are told from the down's.
std::string pointerFrame(const char* type, int x, int y, int width, int height, const std::string& udid,
                         std::optional<long> seq = std::nullopt) {
    char text[256];
    std::snprintf(text, sizeof text, "{\"type\":\"%s\",\"x\":%.6f,\"y\":%.6f,\"udid\":\"%s\"%s}", type,
                  (x + 0.5) / width, (y + 0.5) / height, udid.c_str(),
                  seq ? (",\"seq\":" + std::to_string(*seq)).c_str() : "");
    return text;
}

// A pixel for event i, never the one before it, inside the screen.
std::pair<int, int> pixelFor(int i, int width, int height) {
    const int columns = width - 40;
    return {20 + i % columns, 20 + (i / columns) % (height - 40)};
}

// Ways of moving the pointer to a pixel.
class Sender {
public:
    virtual ~Sender() = default;
    virtual void move(int x, int y) = 0;
    // Takes what the sender's peer answered meanwhile, without waiting.
    virtual void drain() {}
};

class OursSender final : public Sender {
public:
    OursSender(int port, const std::string& pin, std::string udid, int width, int height)
        : port_(port, pin), udid_(std::move(udid)), width_(width), height_(height) {
        port_.send(pointerFrame("down", 10, 10, width_, height_, udid_));
    }
    ~OursSender() override {
        try {
            port_.send(pointerFrame("up", 10, 10, width_, height_, udid_));
        } catch (const std::exception&) {
            // The port is gone already; nothing is left pressed on our side.
        }
    }
    void move(int x, int y) override { port_.send(pointerFrame("move", x, y, width_, height_, udid_, moves_++)); }
    void poll() { port_.readSome(); }
    void drain() override { port_.readSome(false); }
    int fd() const { return port_.fd(); }
    std::size_t applied() const { return port_.applied(); }

private:
    InputPort port_;
    std::string udid_;
    int width_;
    int height_;
    long moves_ = 0;
};

pid_t spawn(const std::vector<std::string>& argv, int stdinFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// One xte in batch mode, its commands written to its standard input.
class XteSender final : public Sender {
public:
    XteSender() {
        int pipeFds[2];
        // Only the read end reaches xte, so closing ours ends its input.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = spawn({"xte"}, pipeFds[0]);
        ::close(pipeFds[0]);
        in_ = pipeFds[1];
        write("mousemove 10 10\nmousedown 1\n");
    }
    ~XteSender() override {
        const std::string release = "mouseup 1\n";
        [[maybe_unused]] const auto written = ::write(in_, release.data(), release.size());
        ::close(in_);
        ::waitpid(pid_, nullptr, 0);
    }
    void move(int x, int y) override { write("mousemove " + std::to_string(x) + " " + std::to_string(y) + "\n"); }

private:
    void write(const std::string& line) {
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("xte went away");
        }
    }
    pid_t pid_ = 0;
    int in_ = -1;
};

// A process per event, as a script calling xdotool would do.
class XdotoolSender final : public Sender {
public:
    void move(int x, int y) override {
        const pid_t pid = spawn({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        ::waitpid(pid, nullptr, 0);
    }
};

// Waits until the observer has seen the pointer at (x, y); answers when.
std::optional<Clock::time_point> waitForMotion(Observer& observer, Sender& sender, int x, int y) {
    const auto deadline = Clock::now() + kEventTimeout;
    std::optional<Clock::time_point> seenAt;
    while (!seenAt) {
        observer.drain([&](int atX, int atY, Clock::time_point when) {
            if (atX == x && atY == y && !seenAt) seenAt = when;
        });
        if (seenAt) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd watched{observer.fd(), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(left));
    }
    // The acknowledgement is taken after the motion: waking for it first
    // would put this program's own turn between the event and its timing,
    // which xte, having nothing to answer, is never charged.
    sender.drain();
    return seenAt;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Latencies of one sender's moves; the pixel counter is shared by every
// sender of a run, so no move goes to where the pointer already is.
struct Series {
    std::vector<double> latencies;
    int missed = 0;

    void measure(Observer& observer, Sender& sender, int& position, int count, bool keep) {
        for (int n = 0; n < count; ++n) {
            const auto [x, y] = pixelFor(position++, observer.width(), observer.height());
            const auto sentAt = Clock::now();
            sender.move(x, y);
            const auto seenAt = waitForMotion(observer, sender, x, y);
            if (!seenAt) {
                ++missed;
            } else if (keep) {
                latencies.push_back(millisecondsBetween(sentAt, *seenAt));
            }
        }
    }
    void print(const char* prefix) const {
        std::printf("%sevents %zu\n%smissed %d\n%sp50_ms %.3f\n%sp95_ms %.3f\n", prefix, latencies.size(), prefix,
                    missed, prefix, percentile(latencies, 0.5), prefix, percentile(latencies, 0.95));
    }
};

int sequential(Observer& observer, Sender& sender, int count) {
    Series series;
    int position = 0;
    series.measure(observer, sender, position, kWarmUp, false);
    series.measure(observer, sender, position, count, true);
    series.print("");
    return series.missed == 0 ? 0 : 1;
}

// Ours and xte take turns in blocks, so a busy moment of the machine falls
// on both alike rather than on whichever ran then.
int sideBySide(Observer& observer, Sender& ours, Sender& xte, int count) {
    constexpr int kBlock = 100;
    Series oursSeries;
    Series xteSeries;
    int position = 0;
    oursSeries.measure(observer, ours, position, kWarmUp, false);
    xteSeries.measure(observer, xte, position, kWarmUp, false);
    for (int done = 0; done < count; done += kBlock) {
        const int block = std::min(kBlock, count - done);
        oursSeries.measure(observer, ours, position, block, true);
        xteSeries.measure(observer, xte, position, block, true);
    }
    oursSeries.print("ours_");
    xteSeries.print("xte_");
    return oursSeries.missed == 0 && xteSeries.missed == 0 ? 0 : 1;
}

int flood(Observer& observer, OursSender& sender, int rate, int seconds) {
    const int total = rate * seconds;
    const int width = observer.width();
    const int height = observer.height();
    std::map<std::pair<int, int>, int> indexOf;
    std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(total));
    std::vector<std::optional<double>> latency(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) indexOf[pixelFor(i, width, height)] = i;
    if (static_cast<int>(indexOf.size()) != total) throw std::runtime_error("the screen is too small for the flood");

    const auto onMotion = [&](int x, int y, Clock::time_point when) {
        const auto found = indexOf.find({x, y});
        if (found == indexOf.end()) return;
        auto& slot = latency[static_cast<std::size_t>(found->second)];
        if (!slot) slot = millisecondsBetween(sentAt[static_cast<std::size_t>(found->second)], when);
    };
    const auto start = Clock::now();
    const auto interval = std::chrono::nanoseconds(1000000000LL / rate);
    int next = 0;
    const auto waitUntil = [&](Clock::time_point until) {
        for (;;) {
            observer.drain(onMotion);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return;
            pollfd fds[2] = {{observer.fd(), POLLIN, 0}, {sender.fd(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(left));
            if (fds[1].revents & POLLIN) sender.poll();
        }
    };
    while (next < total) {
        const auto due = start + interval * next;
        waitUntil(due);
        const auto [x, y] = pixelFor(next, width, height);
        sentAt[static_cast<std::size_t>(next)] = Clock::now();
        sender.move(x, y);
        ++next;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && static_cast<int>(sender.applied()) < total) {
        waitUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    }
    waitUntil(Clock::now() + std::chrono::milliseconds(200));

    std::vector<double> first;
    std::vector<double> last;
    int seen = 0;
    for (int i = 0; i < total; ++i) {
        if (!latency[static_cast<std::size_t>(i)]) continue;
        ++seen;
        if (i < rate) first.push_back(*latency[static_cast<std::size_t>(i)]);
        if (i >= total - rate) last.push_back(*latency[static_cast<std::size_t>(i)]);
    }
    std::printf("flood_sent %d\nflood_acked %zu\nflood_seen %d\nflood_p95_first_ms %.3f\nflood_p95_last_ms %.3f\n",
                total, sender.applied(), seen, percentile(first, 0.95), percentile(last, 0.95));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: input_latency both <display> <port> <pin> <udid> <count>\n"
                 "       input_latency xdotool <display> <count>\n"
                 "       input_latency flood <display> <port> <pin> <udid> <rate> <seconds>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3) return usage();
    // xte and xdotool find the display where the observer does.
    ::setenv("DISPLAY", args[1].c_str(), 1);
    try {
        Observer observer(args[1]);
        const std::string& mode = args[0];
        if (mode == "both" && args.size() == 6) {
            OursSender ours(std::stoi(args[2]), args[3], args[4], observer.width(), observer.height());
            XteSender xte;
            return sideBySide(observer, ours, xte, std::stoi(args[5]));
        }
        if (mode == "flood" && args.size() == 7) {
            OursSender sender(std::stoi(args[2]), args[3], args[4], observer.width(), observer.height());
            return flood(observer, sender, std::stoi(args[5]), std::stoi(args[6]));
        }
        if (mode == "xdotool" && args.size() == 3) {
            XdotoolSender sender;
            return sequential(observer, sender, std::stoi(args[2]));
        }
        return usage();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "input_latency: %s\n", error.what());
        return 1;
    }
}
