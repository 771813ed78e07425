// The exported interface: the virtual operations of the classes an
// extension derives from or calls through sit in the interface's slot
// order (on this platform a pointer to a virtual member holds 1 + the
// slot's byte offset in the table), and the module record is seven
// pointer-sized words.
#include <gtest/gtest.h>
#include <cstring>

#include "diag/logger.h"
#include "program/extension.h"
#include "program/names.h"

namespace {

template <class M>
long slot_of(M member) {
  static_assert(sizeof(M) == 2 * sizeof(void*), "a pointer to member: two words");
  uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  EXPECT_EQ(words[0] & 1, 1u) << "not a virtual member";
  return (long)((words[0] - 1) / sizeof(void*));
}

TEST(ExportedInterface, ExprSlots) {
  EXPECT_EQ(slot_of(&Expr::put), 0);
  EXPECT_EQ(slot_of(&Expr::log), 1);
  EXPECT_EQ(slot_of(&Expr::expo), 2);
  EXPECT_EQ(slot_of(&Expr::as_list), 3);
  EXPECT_EQ(slot_of(&Expr::as_term), 4);
  EXPECT_EQ(slot_of(&Expr::evalX), 5);
  EXPECT_EQ(slot_of(&Expr::evalV), 6);
  EXPECT_EQ(slot_of(&Expr::evalR), 7);
  EXPECT_EQ(slot_of(&Expr::mutateX), 8);
  EXPECT_EQ(slot_of(&Expr::mutateV), 9);
  EXPECT_EQ(slot_of(&Expr::ident), 10);
  EXPECT_EQ(slot_of(&Expr::hash), 11);
  EXPECT_EQ(slot_of(&Expr::release), 12);
  EXPECT_EQ(slot_of(&ExprR::evalV_self), 15);   // after Expr's slots and its destructor's two
  EXPECT_EQ(slot_of(&External::log), 0);
}

TEST(ExportedInterface, PrefixSlots) {
  EXPECT_EQ(slot_of(&Prefix::evalX), 0);
  EXPECT_EQ(slot_of(&Prefix::evalV), 1);
  EXPECT_EQ(slot_of(&Prefix::evalR), 2);
  EXPECT_EQ(slot_of(&Prefix::mutateX), 3);
  EXPECT_EQ(slot_of(&Prefix::mutateV), 4);
  EXPECT_EQ(slot_of(&Prefix::eval_comb), 5);
  EXPECT_EQ(slot_of(&Prefix::eval_reduce), 6);
  EXPECT_EQ(slot_of(&Prefix::log_ex), 7);
  EXPECT_EQ(slot_of(&Prefix::expo_decls), 8);
  EXPECT_EQ(slot_of(&Prefix::expo_defs), 9);
  EXPECT_EQ(slot_of(&Prefix::impo_pfx_def), 10);
  EXPECT_EQ(slot_of(&Prefix::scope_in), 11);
  EXPECT_EQ(slot_of(&Prefix::scope_out), 12);
  EXPECT_EQ(slot_of(&Prefix::cleanup), 13);
  EXPECT_EQ(slot_of(&Prefix::release), 14);
  // The variants' own operation follows Prefix's slots and its destructor's two.
  EXPECT_EQ(slot_of(&P_Wrapper::wrap), 17);
  EXPECT_EQ(slot_of(&P_Iterator::iterate), 17);
  EXPECT_EQ(slot_of(&P_Unary::operate), 17);
  EXPECT_EQ(slot_of(&P_Binary::operate), 17);
}

TEST(ExportedInterface, NamesAndLoggerSlots) {
  EXPECT_EQ(slot_of(&Name::log), 0);
  EXPECT_EQ(slot_of(&Name::expo), 1);
  EXPECT_EQ(slot_of(&Name::release), 2);
  EXPECT_EQ(slot_of(&NameTab::make_entry), 0);
  EXPECT_EQ(slot_of(&NameTab::owner), 1);
  EXPECT_EQ(slot_of(&Logger::put_octet), 0);
  EXPECT_EQ(slot_of(&Logger::put_cstr), 1);
  EXPECT_EQ(slot_of(&Logger::put_fixed), 2);
  EXPECT_EQ(slot_of(&Logger::put_float), 3);
}

TEST(ExportedInterface, Layouts) {
  EXPECT_EQ(sizeof(ModuleRecord), 7 * sizeof(void*));
  EXPECT_EQ(offsetof(ModuleRecord, init), 5 * sizeof(void*));
  // Fields after the table pointer, in the interface's order.
  EXPECT_EQ(sizeof(Expr), 2 * sizeof(void*));
  Prefix p;
  EXPECT_EQ(reinterpret_cast<char*>(&p.name) - reinterpret_cast<char*>(&p), (long)sizeof(void*));
  EXPECT_EQ(reinterpret_cast<char*>(&p.ref_count) - reinterpret_cast<char*>(&p), (long)(2 * sizeof(void*)));
  EXPECT_EQ(sizeof(X_Extern), 4 * sizeof(void*));
}

}   // namespace
