// The JSON reader and writer on their own, in process: the submit arguments
// of a typical job (read on every job), a large document of records, objects
// of many members (the reader looks every member name up among the earlier
// ones) and integers beyond 64 bits. Each figure is the median of several
// rounds; the machine is shared, so read them side by side, not alone.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace {

using namespace vnl;
using namespace vnl::bench;

// Median µs of one call of `work`, over `rounds` rounds of `per_round` calls.
double median_micros(int rounds, int per_round, const std::function<void()>& work) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < per_round; ++i) work();
    samples.push_back(micros_since(start) / per_round);
  }
  return summarize(samples).median;
}

// Submit arguments as a server sends them: a descriptor, a session with its
// variables and a resource environment; about 2 KB.
std::string job_arguments() {
  Json environ_map = Json::object();
  for (int i = 0; i < 24; ++i)
    environ_map[format("SES_VAR_%02d", i)] = format("value number %d", i);
  Json resenv = Json::object();
  for (int i = 0; i < 12; ++i)
    resenv[format("RES_VAR_%02d", i)] = format("/srv/env/resource/%d", i);
  resenv["CODE_PREFIX"] = "/srv/env/code";
  const Json session = {{"ses",
                         {{"environ", environ_map},
                          {"user", "m\u00fcller"},
                          {"tenant", 42},
                          {"iat", 1734390000.25},
                          {"roles", {"reader", "writer"}}}}};
  const Json service = {{"_path_ambiente", "/srv/env"},
                        {"_path_json", "/svc/orders.json"},
                        {"content-type", "application/json"},
                        {"response-size", 65536},
                        {"batch-maxvalue", 100},
                        {"audience", {"urn:briselws"}},
                        {"program", "ORDERS"},
                        {"encoding", "cp1252"},
                        {"lang", "cobol"},
                        {"wait", true},
                        {"_service_json", "/srv/env/svc/orders.json"},
                        {"worker-timeout", 5},
                        {"_service_path", "/srv/env/svc"}};
  return json_compact(Json{{"SVC", service}, {"SES", session}, {"RES", resenv}});
}

// `count` records of texts (some outside ASCII), integers, floats, booleans
// and short arrays.
std::string records(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"id", i},
                    {"name", format("customer %d, Stra\u00dfe %d", i, i % 97)},
                    {"amount", i * 1.25 + 0.01},
                    {"active", i % 3 == 0},
                    {"tags", {"a", "b", i % 7}},
                    {"note", nullptr}});
  }
  return json_compact(list);
}

std::string object_of(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ", ";
    text += format("\"member_%07d\": %d", i, i);
  }
  return text + "}";
}

std::string big_integers(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += format("1234567890123456789012345678%02d", i % 100);
  }
  return text + "]";
}

void report_throughput(const char* what, const std::string& text, double micros) {
  std::printf("   %-34s %9.2f us  %8.1f MB/s\n", what, micros,
              static_cast<double>(text.size()) / micros);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int rounds = quick ? 3 : 7;
  print_title("JSON reader and writer (in process)");
  if (quick) std::printf("   --quick: 3 rounds, 5000 records, no object of 80000 members\n");

  const std::string job = job_arguments();
  const std::string large = records(quick ? 5000 : 20000);
  const std::string bigs = big_integers(10000);
  std::printf("   job arguments %zu bytes, records %zu bytes, big integers %zu bytes\n", job.size(),
              large.size(), bigs.size());

  volatile std::size_t sink = 0;
  report_throughput("read job arguments", job, median_micros(rounds, quick ? 2000 : 10000, [&] {
                      sink = sink + json_parse(job).size();
                    }));
  report_throughput("read records", large,
                    median_micros(rounds, 1, [&] { sink = sink + json_parse(large).size(); }));
  report_throughput("read 10000 integers of 30 digits", bigs,
                    median_micros(rounds, 1, [&] { sink = sink + json_parse(bigs).size(); }));
  const Json job_doc = json_parse(job);
  const Json large_doc = json_parse(large);
  report_throughput("write job arguments, compact", job,
                    median_micros(rounds, quick ? 2000 : 10000,
                                  [&] { sink = sink + json_compact(job_doc).size(); }));
  report_throughput("write records, compact", large, median_micros(rounds, 1, [&] {
                      sink = sink + json_compact(large_doc).size();
                    }));
  report_throughput("write records, indented", large, median_micros(rounds, 1, [&] {
                      sink = sink + json_indented(large_doc).size();
                    }));

  std::printf("   read one object of N members:\n");
  std::vector<int> sizes = {100, 1000, 10000, 80000};
  if (quick) sizes.pop_back();
  for (const int n : sizes) {
    const std::string text = object_of(n);
    const double us =
        median_micros(n >= 80000 ? 1 : rounds, 1, [&] { sink = sink + json_parse(text).size(); });
    std::printf("   %8d members %12.1f us  %8.3f us/member\n", n, us, us / n);
  }
  return 0;
}
