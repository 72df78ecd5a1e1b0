// The record conversions on their own, in process: a request record of about
// 4 KiB (90 fields of every usage and a table of 50 entries of 5 fields)
// made from its JSON, and the same record read back into JSON, as a record
// service's call does each way. Each figure is the median of several rounds;
// the machine is shared, so read them side by side, not alone.
#include <time.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "record/copybook_reader.h"
#include "record/json_to_record.h"
#include "record/record_layout.h"
#include "record/record_to_json.h"

namespace {

using namespace vnl;
using namespace vnl::bench;
using namespace vnl::record;

double thread_cpu_micros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Figures {
  double wall_us;  // median of the rounds' wall time per call
  double cpu_us;   // median of the rounds' processor time per call: what a busy machine does not inflate
};

Figures median_micros(int rounds, int per_round, const std::function<void()>& work) {
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_micros();
    for (int i = 0; i < per_round; ++i) work();
    cpu.push_back((thread_cpu_micros() - cpu_start) / per_round);
    wall.push_back(micros_since(start) / per_round);
  }
  return {summarize(wall).median, summarize(cpu).median};
}

// The kinds of top-level field, cycled: clauses and a JSON value.
struct Kind {
  const char* clauses;
  const char* value;
};
constexpr Kind kKinds[] = {
    {"PIC X(20)", "\"Customer name here\""},
    {"PIC 9(9)", "123456789"},
    {"PIC S9(7)V99 COMP-3", "-1234567.89"},
    {"PIC S9(4) COMP", "-1234"},
    {"PIC X(8)", "\"20261217\""},
    {"PIC S9(9)V99", "98765.43"},
    {"PIC 9(5) COMP-5", "54321"},
    {"PIC X(12)", "\"é accent ok\""},
    {"PIC S9(11)V99 COMP-3", "12345678901.23"},
};

std::string copybook(int fields, int entries) {
  std::string text = "01 BENCH-REQ.\n";
  for (int i = 0; i < fields; ++i)
    text += format("   05 BR-FIELD-%02d %s.\n", i, kKinds[i % std::size(kKinds)].clauses);
  text += "   05 BR-COUNT PIC 9(3) COMP.\n";
  text += format("   05 BR-ORDERS OCCURS 0 TO %d DEPENDING ON BR-COUNT.\n", entries);
  text += "      10 BR-ORDER-NO PIC 9(8).\n";
  text += "      10 BR-ITEM PIC X(40).\n";
  text += "      10 BR-AMOUNT PIC S9(9)V99 COMP-3.\n";
  text += "      10 BR-QUANTITY PIC S9(4) COMP.\n";
  text += "      10 BR-STATE PIC X(10).\n";
  return text;
}

std::string body(int fields, int entries) {
  std::string text = "{";
  for (int i = 0; i < fields; ++i)
    text += format("%s\"field_%02d\": %s", i ? ", " : "", i, kKinds[i % std::size(kKinds)].value);
  text += ", \"orders\": [";
  for (int k = 0; k < entries; ++k)
    text += format("%s{\"order_no\": %d, \"item\": \"Item number %d of the order\", "
                   "\"amount\": %d.%02d, \"quantity\": %d, \"state\": \"shipped\"}",
                   k ? ", " : "", 10000000 + k, k, 1000 + k * 37, k % 100, k - 20);
  return text + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int rounds = quick ? 3 : 9;
  const int per_round = quick ? 2000 : 10000;
  print_title("record conversions (in process)");
  if (quick) std::printf("   --quick: 3 rounds of 2000 calls\n");

  LayoutOptions options;
  options.prefixes = {"BR-"};
  const Copybook book = read_copybook(copybook(90, 50), "bench.cpy", SourceFormat::kFree);
  const RecordLayout request = compile_layout(book, Direction::kRequest, options);
  const RecordLayout response = compile_layout(book, Direction::kResponse, options);
  const std::string json = body(90, 50);
  std::printf("   record %zu bytes, %zu fields (90 + a table of 50 entries of 5), JSON %zu bytes\n",
              request.size(), request.fields().size(), json.size());

  std::string record;
  std::vector<RecordFault> faults;
  if (!json_to_record(request, json, record, faults)) {
    std::fprintf(stderr, "bench_convert: the body does not convert: %s\n",
                 fault_text(faults.at(0)).c_str());
    return 1;
  }
  std::string out;
  int status = 0;
  if (auto fault = record_to_json(response, record, out, status)) {
    std::fprintf(stderr, "bench_convert: the record does not convert: %s\n", fault_text(*fault).c_str());
    return 1;
  }

  volatile std::size_t sink = 0;
  const Figures in = median_micros(rounds, per_round, [&] {
    faults.clear();
    sink = sink + json_to_record(request, json, record, faults);
  });
  const Figures out_figures = median_micros(rounds, per_round, [&] {
    sink = sink + record_to_json(response, record, out, status).has_value() + out.size();
  });
  std::printf("   JSON -> record   %8.2f us median wall, %8.2f us processor  (%4.0f MB/s of JSON)\n",
              in.wall_us, in.cpu_us, json.size() / in.cpu_us);
  std::printf("   record -> JSON   %8.2f us median wall, %8.2f us processor  (%4.0f MB/s of JSON)\n",
              out_figures.wall_us, out_figures.cpu_us, out.size() / out_figures.cpu_us);
  std::printf("   target: at most 10 us each way\n");
  return 0;
}
