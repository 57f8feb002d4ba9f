// The exchange encoding library: instruction words, topology, transfer plans and the
// phase program builder. This file anchors the library; its parts live beside it.
