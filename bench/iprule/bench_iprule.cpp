// Expanding the largest expression there is, a whole class B, and forming its scan list.

#include <benchmark/benchmark.h>

#include "cli/targets.h"
#include "iprule/iprule.h"

namespace {

void expand_class_b(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::string> ip_list;
        iprule::get_ip_list("10.0.0-255.0-255", ip_list);
        auto scan_list = iprule::distinct(ip_list);
        benchmark::DoNotOptimize(scan_list.data());
    }
}
BENCHMARK(expand_class_b)->Unit(benchmark::kMillisecond);

// The same scan list formed without the expansion list, as orvenna-discover does.
void scan_list_class_b(benchmark::State& state) {
    for (auto _ : state) {
        auto scan_list = iprule::scan_list("10.0.0-255.0-255");
        benchmark::DoNotOptimize(scan_list.data());
    }
}
BENCHMARK(scan_list_class_b)->Unit(benchmark::kMillisecond);

// What orvenna-discover does before its first probe: the union of its targets, here the one
// class B, and the scan list's texts.
void targets_class_b(benchmark::State& state) {
    for (auto _ : state) {
        auto expansion = cli::expand_targets({"10.0.0-255.0-255"}, cli::default_max_addresses);
        benchmark::DoNotOptimize(expansion.addresses.data());
    }
}
BENCHMARK(targets_class_b)->Unit(benchmark::kMillisecond);

// The same class B as a CIDR block: no scan list of the rule's own.
void targets_cidr_16(benchmark::State& state) {
    for (auto _ : state) {
        auto expansion = cli::expand_targets({"10.0.0.0/16"}, cli::default_max_addresses);
        benchmark::DoNotOptimize(expansion.addresses.data());
    }
}
BENCHMARK(targets_cidr_16)->Unit(benchmark::kMillisecond);

void check_rule_text_example(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(iprule::ip_check("192.168.1,3,7,5-10.2-10,15-200"));
}
BENCHMARK(check_rule_text_example);

}  // namespace

BENCHMARK_MAIN();
