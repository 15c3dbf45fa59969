// Checks of a string list's block, shared by the tests of the list and of
// the routines that fill one.
#ifndef CORE_LIST_CHECK_H
#define CORE_LIST_CHECK_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ylibc_list.h"

namespace coretest {

// The block's bookkeeping: header + item pointers + free bytes + string
// area = size, the last byte NUL and every item inside the string area or
// at the shared empty string.
::testing::AssertionResult ListIsSound(const YLIBC_STRLIST *pList);

std::vector<std::string> Items(const YLIBC_STRLIST *pList);

struct ListFreer {
    void operator()(YLIBC_STRLIST *pList) const { YLIBCListFree(pList); }
};
using ListPtr = std::unique_ptr<YLIBC_STRLIST, ListFreer>;

// A list of `size` bytes holding the strings, appended in order.
ListPtr MakeList(const std::vector<std::string> &items, int size = 512);

// Inserts through the holder, which may get a new block.
int Insert(ListPtr &list, int index, const char *sz);
int Append(ListPtr &list, const char *sz);

} // namespace coretest

#endif
