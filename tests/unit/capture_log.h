// A logger for tests: keeps everything printed in a string.
#pragma once
#include <string>
#include "diag/logger.h"

class CaptureLog : public Logger {
public:
  std::string text;
  Logger& put_octet(char c) override {
    text += c;
    return *this;
  }
  Logger& put_cstr(const char* t) override {
    text += t;
    return *this;
  }
  Logger& put_fixed(long v) override {
    text += std::to_string(v);
    return *this;
  }
  Logger& put_float(double v) override {
    text += std::to_string(v);
    return *this;
  }
  // What was printed since the last call.
  std::string take() {
    std::string t = text;
    text.clear();
    return t;
  }
};
