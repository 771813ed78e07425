// Allocation benchmark: builds and releases a linked list of one million
// small tagged nodes through the tagged operators, against plain malloc/free.
#include "core/memory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

struct Node {
  Node* next;
  long a;
  long b;
};
static_assert(sizeof(Node) == 24, "the benchmark measures 24-byte nodes");

constexpr int node_count = 1000000;
constexpr int rounds = 5;

using Clock = std::chrono::steady_clock;

double ns_per_pair(Clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count() / (double(node_count) * rounds);
}

// The checksum keeps the compiler from dropping the list work.
long tagged_round() {
  Node* head = nullptr;
  for (int i = 0; i < node_count; ++i) head = new ("Bench/node") Node{head, i, -i};
  long sum = 0;
  while (head) {
    Node* next = head->next;
    sum += head->a;
    delete head;
    head = next;
  }
  return sum;
}

long malloc_round() {
  Node* head = nullptr;
  for (int i = 0; i < node_count; ++i) {
    Node* n = static_cast<Node*>(std::malloc(sizeof(Node)));
    if (!n) std::abort();
    *n = Node{head, i, -i};
    head = n;
  }
  long sum = 0;
  while (head) {
    Node* next = head->next;
    sum += head->a;
    std::free(head);
    head = next;
  }
  return sum;
}

template <typename F>
Clock::duration time_rounds(F round, long& check) {
  round();   // warm the heap so both sides start from the same state
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) check += round();
  return Clock::now() - t0;
}

}   // namespace

int main() {
  long check = 0;
  int live0 = mem_live_blocks();
  Clock::duration tagged = time_rounds(tagged_round, check);
  Clock::duration plain = time_rounds(malloc_round, check);
  std::printf("nodes: %d x %d rounds, %zu bytes each\n", node_count, rounds, sizeof(Node));
  std::printf("tagged new/delete: %.2f ns per pair\n", ns_per_pair(tagged));
  std::printf("malloc/free:       %.2f ns per pair\n", ns_per_pair(plain));
  std::printf("live blocks balanced: %s (checksum %ld)\n", mem_live_blocks() == live0 ? "yes" : "no", check);
  return mem_live_blocks() == live0 ? 0 : 1;
}
