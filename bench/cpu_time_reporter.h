// The console's report, and each benchmark's CPU time per iteration kept by
// name for the ratios the benchmarks print (CPU time: the machine is shared).
// With --benchmark_repetitions the median stands for the benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class CpuTimeReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }
};

}  // namespace bench
