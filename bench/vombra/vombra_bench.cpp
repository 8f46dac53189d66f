// vombra against bytea and large objects, on a running server (PGHOST,
// PGPORT, PGUSER, PGDATABASE as for psql; the server must have libvombra
// installed, preloaded or not).
//
// For each value size N values are inserted, one per statement and
// transaction (autocommit), the three kinds taking turns value by value;
// then all N of each kind are read back in one query, three times (the best
// time counts: the machine may be shared):
//   vombra  INSERT ... VALUES ($1::vombra)            SELECT v
//   bytea   INSERT ... VALUES ($1::bytea)             SELECT b
//   lo      INSERT ... VALUES (lo_from_bytea(0, $1::bytea))   SELECT lo_get(o)
// Values travel as the bytea hex text in both directions for all three, so
// the difference is the storage alone. The figures are times and the ratio
// vombra / other (at most 1.0: vombra at least as fast), and the backend's
// peak private memory (RssAnon sampled every 2 ms; shared buffers are not
// counted) for inserts and reads.
//
//   bench_vombra            4 KiB x 500, 1 MiB x 40, 64 MiB x 4
//   bench_vombra --quick    4 KiB x 100, 1 MiB x 10, 64 MiB x 2
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what, PGconn* c) {
    std::fprintf(stderr, "bench_vombra: %s: %s\n", what.c_str(), c ? PQerrorMessage(c) : "");
    std::exit(2);
}

PGconn* connect() {
    PGconn* c = PQconnectdb("");
    if (PQstatus(c) != CONNECTION_OK) die("connect", c);
    return c;
}

void exec(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
        PQclear(r);
        die(sql, c);
    }
    PQclear(r);
}

long backend_pid(PGconn* c) { return PQbackendPID(c); }

// Anonymous resident memory of a process in KiB, or -1.
long rss_anon_kib(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    return -1;
}

// Samples a backend's RssAnon while an operation runs; keeps the peak.
class PeakSampler {
public:
    explicit PeakSampler(long pid) : pid_(pid), th_([this] { run(); }) {}
    ~PeakSampler() { stop(); }
    long stop() {
        if (th_.joinable()) {
            done_ = true;
            th_.join();
        }
        return peak_;
    }

private:
    void run() {
        while (!done_) {
            peak_ = std::max(peak_.load(), rss_anon_kib(pid_));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        peak_ = std::max(peak_.load(), rss_anon_kib(pid_));
    }
    long pid_;
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{-1};
    std::thread th_;
};

std::string hex_text(const std::vector<unsigned char>& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s = "\\x";
    s.resize(2 + bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        s[2 + 2 * i] = d[bytes[i] >> 4];
        s[3 + 2 * i] = d[bytes[i] & 15];
    }
    return s;
}

struct Kind {
    const char* name;
    const char* table;
    const char* column_def;
    const char* insert;
    const char* select;
};

const Kind kKinds[] = {
    {"vombra", "bench_vombra", "id int, v vombra", "INSERT INTO bench_vombra VALUES ($1::int, $2::vombra)",
     "SELECT v FROM bench_vombra"},
    {"bytea", "bench_bytea", "id int, b bytea", "INSERT INTO bench_bytea VALUES ($1::int, $2::bytea)",
     "SELECT b FROM bench_bytea"},
    {"lo", "bench_lo", "id int, o oid", "INSERT INTO bench_lo VALUES ($1::int, lo_from_bytea(0, $2::bytea))",
     "SELECT lo_get(o) FROM bench_lo"},
};

constexpr int kReadRounds = 3;

struct Figures {
    double insert_s = 0, read_s = 0;
    long insert_peak_kib = -1, read_peak_kib = -1;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Inserts interleave the three kinds value by value (the kind that goes
// first rotates), so that background work of the server (checkpoints,
// write-back) falls on all of them alike; each kind has its own connection
// and its own peak sampler. Reads run one kind after the other, three
// times; the best time counts.
void run(std::size_t size, int n, std::mt19937_64& rng, Figures (&fig)[3]) {
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    {
        PGconn* conns[3];
        std::unique_ptr<PeakSampler> peaks[3];
        for (int k = 0; k < 3; ++k) {
            conns[k] = connect();
            peaks[k] = std::make_unique<PeakSampler>(backend_pid(conns[k]));
        }
        for (int i = 0; i < n; ++i) {
            std::memcpy(bytes.data(), &i, std::min(sizeof i, size));  // every value differs
            const std::string text = hex_text(bytes);
            const std::string id = std::to_string(i);
            const char* params[2] = {id.c_str(), text.c_str()};
            for (int j = 0; j < 3; ++j) {
                const int k = (i + j) % 3;
                const auto t0 = std::chrono::steady_clock::now();
                PGresult* r = PQexecParams(conns[k], kKinds[k].insert, 2, nullptr, params, nullptr, nullptr, 0);
                if (PQresultStatus(r) != PGRES_COMMAND_OK) die(kKinds[k].insert, conns[k]);
                PQclear(r);
                fig[k].insert_s += seconds_since(t0);
            }
        }
        for (int k = 0; k < 3; ++k) {
            fig[k].insert_peak_kib = peaks[k]->stop();
            PQfinish(conns[k]);
        }
    }
    // Reads: kReadRounds rounds over the kinds; the best time of each kind
    // counts (the machine may be shared), the peak over all rounds.
    for (int round = 0; round < kReadRounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            PGconn* c = connect();
            PeakSampler peak(backend_pid(c));
            const auto t0 = std::chrono::steady_clock::now();
            if (!PQsendQuery(c, kKinds[k].select) || !PQsetSingleRowMode(c)) die(kKinds[k].select, c);
            std::size_t rows = 0, text_bytes = 0;
            while (PGresult* r = PQgetResult(c)) {
                const auto st = PQresultStatus(r);
                if (st == PGRES_SINGLE_TUPLE) {
                    ++rows;
                    text_bytes += static_cast<std::size_t>(PQgetlength(r, 0, 0));
                } else if (st != PGRES_TUPLES_OK) {
                    die(kKinds[k].select, c);
                }
                PQclear(r);
            }
            const double t = seconds_since(t0);
            fig[k].read_s = round == 0 ? t : std::min(fig[k].read_s, t);
            fig[k].read_peak_kib = std::max(fig[k].read_peak_kib, peak.stop());
            if (rows != static_cast<std::size_t>(n) || text_bytes != static_cast<std::size_t>(n) * (2 + 2 * size)) {
                std::fprintf(stderr, "bench_vombra: %s read %zu rows, %zu bytes\n", kKinds[k].name, rows, text_bytes);
                std::exit(2);
            }
            PQfinish(c);
        }
    }
}

std::string mib(long kib) { return kib < 0 ? std::string("n/a") : std::to_string((kib + 512) / 1024); }

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    struct Size {
        const char* label;
        std::size_t bytes;
        int n;
    } sizes[] = {
        {"4KiB", 4096, quick ? 100 : 500},
        {"1MiB", 1 << 20, quick ? 10 : 40},
        {"64MiB", 64u << 20, quick ? 2 : 4},
    };
    PGconn* setup = connect();
    exec(setup, "SET client_min_messages = warning");
    exec(setup, "CREATE EXTENSION IF NOT EXISTS vombra");
    for (const auto& k : kKinds) {
        exec(setup, std::string("DROP TABLE IF EXISTS ") + k.table);
        exec(setup, std::string("CREATE TABLE ") + k.table + " (" + k.column_def + ")");
    }
    std::mt19937_64 rng(42);
    std::printf("%-6s %-7s %5s %10s %10s %12s %12s %14s %14s\n", "size", "type", "n", "insert_s", "read_s",
                "insert_MiB/s", "read_MiB/s", "peak_ins_MiB", "peak_read_MiB");
    bool target_met = true;
    std::vector<std::string> ratio_lines;
    for (const auto& s : sizes) {
        Figures fig[3];
        run(s.bytes, s.n, rng, fig);
        for (int i = 0; i < 3; ++i) {
            const double total_mib = static_cast<double>(s.bytes) * s.n / (1 << 20);
            std::printf("%-6s %-7s %5d %10.3f %10.3f %12.1f %12.1f %14s %14s\n", s.label, kKinds[i].name, s.n,
                        fig[i].insert_s, fig[i].read_s, total_mib / fig[i].insert_s, total_mib / fig[i].read_s,
                        mib(fig[i].insert_peak_kib).c_str(), mib(fig[i].read_peak_kib).c_str());
            std::fflush(stdout);
        }
        for (const auto& k : kKinds) exec(setup, std::string("TRUNCATE ") + k.table);
        exec(setup, "SELECT lo_unlink(oid) FROM pg_largeobject_metadata");
        const double ib = fig[0].insert_s / fig[1].insert_s, rb = fig[0].read_s / fig[1].read_s;
        const double il = fig[0].insert_s / fig[2].insert_s, rl = fig[0].read_s / fig[2].read_s;
        char line[256];
        std::snprintf(line, sizeof line,
                      "%-6s insert vombra/bytea %5.2f  read vombra/bytea %5.2f  insert vombra/lo %5.2f  read vombra/lo %5.2f",
                      s.label, ib, rb, il, rl);
        ratio_lines.emplace_back(line);
        if (s.bytes >= (1u << 20) && (ib > 1.0 || rb > 1.0)) target_met = false;
    }
    std::printf("\nratios of times (<= 1.0: vombra at least as fast)\n");
    for (const auto& l : ratio_lines) std::printf("%s\n", l.c_str());
    std::printf("target (1 MiB and more: vombra/bytea <= 1.0 for insert and read): %s\n",
                target_met ? "met" : "NOT met");
    for (const auto& k : kKinds) exec(setup, std::string("DROP TABLE ") + k.table);
    PQfinish(setup);
    return 0;
}
