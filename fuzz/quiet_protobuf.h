#pragma once
// protobuf logs each string field with invalid UTF-8 it parses or writes; peers send those
// freely, and the lines would swamp the fuzzer's output and slow it many times over.

#include <google/protobuf/stubs/logging.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}
