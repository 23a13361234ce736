// The relay of tests/support/turn_relay.h as a program, for scripts/bench.sh: relays 127.0.0.1:PORT
// from a port of its own, holding every piece of data DELAY_US microseconds each way. Prints its
// port on the first line, then runs until it is sent SIGTERM or SIGINT, and prints the round trips
// it counted.
//
//   turn_relay PORT DELAY_US

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/turn_relay.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: turn_relay PORT DELAY_US\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before the relay's threads start, so that only the wait below takes them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    TurnRelay relay("127.0.0.1", std::atoi(argv[1]), std::chrono::microseconds(std::atoll(argv[2])));
    std::printf("%d\n", relay.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    std::printf("round trips: %d over %d connections\n", relay.turns(), relay.connections());
    return 0;
}
