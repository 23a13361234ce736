// A TCP relay between the programs under test and a server, standing in for the network between a
// far station and its record server: it holds every piece of data a fixed time each way, and counts
// the client's turns (round trips): a new connection (its TCP handshake), and each time the client
// speaks again after the server has answered. A test helper, not part of any program.
//
//   TurnRelay relay("127.0.0.1", serverPort, std::chrono::milliseconds(1));   // 2 ms round trip
//   ... connect to 127.0.0.1:relay.port() ...
//   relay.turns();
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class TurnRelay {
public:
    using Clock = std::chrono::steady_clock;

    TurnRelay(std::string host, int port, Clock::duration delayEachWay = Clock::duration::zero())
        : host_(std::move(host)), port_(port), delay_(delayEachWay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("turn relay: cannot listen");
        }
        listenPort_ = ntohs(address.sin_port);
        if (::pipe2(stop_, O_CLOEXEC) != 0) {
            throw std::runtime_error("turn relay: pipe failed");
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~TurnRelay() {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
        acceptor_.join();
        for (std::thread& pump : pumps_) {
            pump.join();
        }
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    TurnRelay(const TurnRelay&) = delete;
    TurnRelay& operator=(const TurnRelay&) = delete;

    // The port the programs under test connect to, on 127.0.0.1.
    int port() const { return listenPort_; }
    // Round trips so far, over every connection.
    int turns() const { return turns_.load(); }
    int connections() const { return connections_.load(); }
    void reset() {
        turns_ = 0;
        connections_ = 0;
    }

private:
    // Data read from one side, due on the other at `due`.
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };

    bool stopping() const {
        pollfd fd{stop_[0], POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }

    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port_));
            ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                if (server >= 0) {
                    ::close(server);
                }
                continue;
            }
            for (const int fd : {client, server}) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            ++connections_;
            ++turns_; // the handshake: the client's first word waits one round trip for it
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    // Moves data both ways until either side closes, each piece held `delay_`. The client's first
    // piece is held one more round trip, the time the handshake would have taken on that network.
    void pump(int client, int server) {
        std::deque<Chunk> toServer;
        std::deque<Chunk> toClient;
        bool serverAnswered = true; // the handshake's answer
        bool firstWord = true;
        bool open = true;
        std::vector<char> buffer(1 << 16);
        while (open || !toServer.empty() || !toClient.empty()) {
            if (stopping()) {
                break;
            }
            const Clock::time_point now = Clock::now();
            auto deliver = [&](std::deque<Chunk>& queue, int to) {
                while (!queue.empty() && queue.front().due <= now) {
                    const std::string& bytes = queue.front().bytes;
                    std::size_t sent = 0;
                    while (sent < bytes.size()) {
                        const ssize_t n = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) {
                            queue.clear();
                            open = false;
                            return;
                        }
                        sent += static_cast<std::size_t>(n);
                    }
                    queue.pop_front();
                }
            };
            deliver(toServer, server);
            deliver(toClient, client);
            int wait = open ? 1000 : 0;
            for (const std::deque<Chunk>* queue : {&toServer, &toClient}) {
                if (!queue->empty()) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue->front().due - now);
                    wait = std::min(wait, static_cast<int>(std::max<int64_t>(0, left.count())));
                }
            }
            if (!open) {
                if (toServer.empty() && toClient.empty()) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(std::max(wait, 1)));
                continue;
            }
            pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 3, wait) <= 0) {
                continue;
            }
            for (int side = 0; side < 2 && open; ++side) {
                if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t n = ::recv(fds[side].fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                Chunk chunk{Clock::now() + delay_, std::string(buffer.data(), static_cast<std::size_t>(n))};
                if (side == 0) {
                    if (serverAnswered) {
                        ++turns_;
                        serverAnswered = false;
                    }
                    if (firstWord) {
                        chunk.due += 2 * delay_;
                        firstWord = false;
                    }
                    toServer.push_back(std::move(chunk));
                } else {
                    serverAnswered = true;
                    toClient.push_back(std::move(chunk));
                }
            }
        }
        ::close(client);
        ::close(server);
    }

    std::string host_;
    int port_;
    Clock::duration delay_;
    int listener_ = -1;
    int listenPort_ = 0;
    int stop_[2] = {-1, -1};
    std::atomic<int> turns_{0};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};
