#pragma once

/// What the teardown does with a guard that stands.
enum class Guard {
  lower,  ///< the host goes back to what it was
  keep,   ///< a bring-up that follows replaces it
};

/// Removes everything a bring-up may have left, the guard as `guard` says;
/// never fails, never stops early.
void cleanNetwork(Guard guard);

/// The down action: the teardown, for a caller that has checked root rights.
void down();
