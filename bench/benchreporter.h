#pragma once

// A console reporter that also keeps each benchmark's time, so a bench program can print,
// after the run, every figure beside the baseline measured in the same run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

class BenchReporter : public benchmark::ConsoleReporter
{
public:
    // (figure, baseline): benchmark names as registered, without argument suffixes.
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    explicit BenchReporter(Pairs pairs) : m_pairs(std::move(pairs)) { }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_nanoseconds[run.run_name.function_name]
                    = run.GetAdjustedRealTime() * multiplier(run.time_unit);
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // The library may finalise a reporter more than once; the table goes out once.
        if (m_printed) {
            return;
        }
        m_printed = true;
        std::printf("\n%-40s %14s %-36s %14s %8s\n", "figure", "time", "baseline", "time", "ratio");
        for (const auto& pair : m_pairs) {
            const auto figure = m_nanoseconds.find(pair.first);
            const auto baseline = m_nanoseconds.find(pair.second);
            if (figure == m_nanoseconds.end() || baseline == m_nanoseconds.end()) {
                continue;
            }
            std::printf("%-40s %11.0f ns %-36s %11.0f ns %8.2f\n", pair.first.c_str(),
                figure->second, pair.second.c_str(), baseline->second,
                figure->second / baseline->second);
        }
        std::fflush(stdout);
    }

private:
    static double multiplier(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1.0;
        }
    }

    Pairs m_pairs;
    bool m_printed = false;
    std::map<std::string, double> m_nanoseconds;
};
