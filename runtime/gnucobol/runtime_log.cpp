#include "runtime_log.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>

namespace runcbl::runtime_log {
namespace {

std::mutex log_mutex;
FILE* log_file = nullptr;  // written by open() under log_mutex

}  // namespace

bool open(const std::string& path, std::string& error) {
  // Close-on-exec: processes that programs start (CALL "SYSTEM") must not
  // hold the log open.
  FILE* f = fopen(path.c_str(), "ae");
  if (f == nullptr) {
    error = "cannot open runtime log file '" + path + "': " + strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_file != nullptr) fclose(log_file);
  log_file = f;
  return true;
}

void write(const char* format, ...) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  char text[2048];
  va_list args;
  va_start(args, format);
  // The analyser misses the va_start just above in C++.
  vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);

  std::lock_guard<std::mutex> lock(log_mutex);
  FILE* out = log_file != nullptr ? log_file : stderr;
  fprintf(out, "%s runcbl[%ld] %s\n", stamp, static_cast<long>(getpid()), text);
  fflush(out);
}

FILE* file() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_file;
}

}  // namespace runcbl::runtime_log
