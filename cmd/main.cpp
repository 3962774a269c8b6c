#include "base/log.hpp"

int main() {
  tovarek::logLine("[Tovarek] 启动");
  return 0;
}
