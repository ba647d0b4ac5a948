// The session cache (cache/) and load balancing (lb/) implement the Cache* and Lb* functions of
// mng/session_pool.h; nothing is left to stand in for.
