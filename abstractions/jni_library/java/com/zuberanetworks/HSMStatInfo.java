package com.zuberanetworks;

/** The statistics words of the HSM's information block, as {@code J_DGetAllInfo} reads them. */
public final class HSMStatInfo {
    private final int sessionCount;
    private final int cpu;
    private final int memoryUsed;
    private final int swapUsed;

    public HSMStatInfo(int sessionCount, int cpu, int memoryUsed, int swapUsed) {
        this.sessionCount = sessionCount;
        this.cpu = cpu;
        this.memoryUsed = memoryUsed;
        this.swapUsed = swapUsed;
    }

    /** Sessions open on the HSM. */
    public int getSessionCount() { return sessionCount; }

    /** Processor use. */
    public int getCpu() { return cpu; }

    /** Memory in use. */
    public int getMemoryUsed() { return memoryUsed; }

    /** Swap space in use. */
    public int getSwapUsed() { return swapUsed; }

    @Override
    public String toString() {
        return "HSMStatInfo[sessions=" + sessionCount + ", cpu=" + cpu + ", memoryUsed=" + memoryUsed
                + ", swapUsed=" + swapUsed + "]";
    }
}
