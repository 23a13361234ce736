// A throw-away PostgreSQL cluster for a test program, driven through tests/support/pg_cluster.sh:
// started on construction, stopped and removed on destruction, and removed by the script's watcher
// if the test program dies first. Needs TOOLS_USER_FIXTURES (the tests' CMakeLists defines it).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

class PgCluster {
public:
    enum class Auth { Trust, Password };

    // `lcMessages`: the language of the server's messages (a locale such as fr_FR.UTF-8), else English.
    explicit PgCluster(Auth auth = Auth::Trust, const std::string& lcMessages = "") {
        std::vector<std::string> args = {"start", "--auth", auth == Auth::Trust ? "trust" : "password", "--owner",
                                         std::to_string(getpid())};
        if (!lcMessages.empty()) {
            args.insert(args.end(), {"--lc-messages", lcMessages});
        }
        const std::string out = run(args);
        size_t begin = 0;
        while (begin < out.size()) {
            size_t end = out.find('\n', begin);
            if (end == std::string::npos) {
                end = out.size();
            }
            const std::string line = out.substr(begin, end - begin);
            const size_t eq = line.find('=');
            if (eq != std::string::npos) {
                facts_[line.substr(0, eq)] = line.substr(eq + 1);
            }
            begin = end + 1;
        }
        dir_ = fact("PG_CLUSTER_DIR");
    }

    ~PgCluster() {
        try {
            run({"stop", dir_});
        } catch (const std::exception&) {
            // The watcher removes it once this program ends.
        }
    }

    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // PG_CLUSTER_DIR, PGHOST, PGPORT, PGUSER or PGDATABASE.
    std::string fact(const std::string& key) const {
        auto it = facts_.find(key);
        if (it == facts_.end()) {
            throw std::runtime_error("pg_cluster.sh printed no " + key);
        }
        return it->second;
    }

    const std::string& dir() const { return dir_; }

    // A libpq connection string for DBNAME as USER over the cluster's socket.
    std::string conninfo(const std::string& dbname = "postgres", const std::string& user = "postgres") const {
        return "host=" + fact("PGHOST") + " port=" + fact("PGPORT") + " dbname=" + dbname + " user=" + user +
               " connect_timeout=5";
    }

    // Runs SQL as the superuser, on database postgres unless DBNAME is given; returns psql's
    // unaligned output.
    std::string psql(const std::string& sql, const std::string& dbname = "postgres") const {
        return run({"psql", dir_, "-At", "-d", dbname}, sql);
    }

    // Runs the SQL file FILE as the superuser (psql -f, so that its \ir includes are found beside
    // it), with psql's ARGS (-v NAME=VALUE, say).
    std::string psqlFile(const std::string& file, const std::string& dbname,
                         const std::vector<std::string>& args = {}) const {
        std::vector<std::string> all = {"psql", dir_, "-At", "-d", dbname, "-f", file};
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    }

    // The server's log: each line starts with its time, process and SQLSTATE.
    std::string log() const { return dir_ + "/server.log"; }

    // Makes the login role NAME with a random password, then runs SQL; returns the libpq password
    // file that holds the password (for PGPASSFILE).
    std::string role(const std::string& name, const std::string& sql = "") const {
        std::string out = run({"role", dir_, name, sql});
        const std::string prefix = "PGPASSFILE=";
        const size_t at = out.find(prefix);
        if (at == std::string::npos) {
            throw std::runtime_error("pg_cluster.sh role printed no PGPASSFILE");
        }
        out = out.substr(at + prefix.size());
        return out.substr(0, out.find('\n'));
    }

    void halt() const { run({"halt", dir_}); }
    void resume() const { run({"resume", dir_}); }
    void kill() const { run({"kill", dir_}); }
    // Stops every process of the server (SIGSTOP), and lets them go on.
    void freeze() const { run({"freeze", dir_}); }
    void thaw() const { run({"thaw", dir_}); }

private:
    static std::string script() { return std::string(TOOLS_USER_FIXTURES) + "/../support/pg_cluster.sh"; }

    // Runs the script with ARGS (no shell between), INPUT on its standard input; returns its
    // standard output, or throws with its exit status when it fails (its errors go to stderr).
    static std::string run(const std::vector<std::string>& args, const std::string& input = "") {
        // A script that fails before reading its input must not kill the test with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const std::string path = script();
        std::vector<char*> argv{const_cast<char*>("bash"), const_cast<char*>(path.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execvp("bash", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        size_t written = 0;
        while (written < input.size()) {
            const ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
        close(in[1]);
        std::string result;
        std::array<char, 4096> buf{};
        ssize_t n;
        while ((n = read(out[0], buf.data(), buf.size())) > 0) {
            result.append(buf.data(), static_cast<size_t>(n));
        }
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("pg_cluster.sh " + args.front() + " failed");
        }
        return result;
    }

    std::map<std::string, std::string> facts_;
    std::string dir_;
};
