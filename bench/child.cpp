#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>


namespace bench {
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Child::Child(const std::vector<std::string>& argv, const fs::path& workdir,
             const std::map<std::string, std::string>& env, const fs::path& output)
    : BackgroundProcess(argv, workdir, env, output,
                        [](const std::string& name) { return name.rfind("TILLNEX_", 0) != 0; }) {}

}  // namespace bench
