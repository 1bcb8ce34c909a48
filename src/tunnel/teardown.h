#pragma once

/// Removes everything a bring-up may have left; never fails, never stops early.
void cleanNetwork();

/// The down action: root check (fatal without it), then cleanNetwork.
void down();
