// fenwary-apt-method: apt's "fenwary+http" and "fenwary+https" transport.
// apt runs it with the messages of its method protocol on standard input
// and output; see method.h.
#include <iostream>

#include "common/runtime/util.h"
#include "tools/fenwary-apt-method/method.h"
#include "tools/fenwary-fetch/options.h"

using namespace fenwary;

int main(int argc, char** argv) {
  process::SetArgs(argc, argv);
  std::ios::sync_with_stdio(false);
  aptmethod::MethodConfig defaults;
  defaults.endpointId = fetch::DefaultEndpointId();
  defaults.hostName = process::Hostname("localhost");
  auto fetcher = aptmethod::NewItemFetcher();
  aptmethod::AptMethod method(*fetcher, defaults, std::cout);
  return method.Run(std::cin);
}
