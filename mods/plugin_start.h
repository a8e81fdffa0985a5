// Plugin start at start-up, kept apart from the dispatchers so that code which
// only dispatches does not pull in the state it resets.
#pragma once

// Resets the enhancement state plugins own, runs the active plugins' activate
// callbacks in plan order and builds the hook tables. Called once by start-up.
void plugin_start_all();
