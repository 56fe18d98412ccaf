// The parts of the benchmark. Each adds its sections to the table.
#pragma once

#include "bench/table.h"
#include "bench/user.h"
#include "simulator/hid_token.h"

namespace qx::bench {

void CountCardCommands(Table& table, const User& user, sim::HidToken& token);
void MeasureBulkSpeed(Table& table, const User& user);
void MeasureVerification(Table& table, const User& user);
// Fills the token.
void MeasureAttributeRead(Table& table, const User& user);
void MeasureParallelTokens(Table& table, const User& user, sim::HidToken& token);
void MeasureHeapGrowth(Table& table, CK_SLOT_ID slot);

}  // namespace qx::bench
