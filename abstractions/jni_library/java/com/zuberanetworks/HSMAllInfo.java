package com.zuberanetworks;

/**
 * The HSM's statistics, counters and disk words of one information block ({@code J_DGetAllInfo}). A part whose
 * class could not be built is null.
 */
public final class HSMAllInfo {
    private final HSMStatInfo stat;
    private final HSMCounterInfo counter;
    private final HSMDiskInfo disk;

    public HSMAllInfo(HSMStatInfo stat, HSMCounterInfo counter, HSMDiskInfo disk) {
        this.stat = stat;
        this.counter = counter;
        this.disk = disk;
    }

    public HSMStatInfo getStatInfo() { return stat; }

    public HSMCounterInfo getCounterInfo() { return counter; }

    public HSMDiskInfo getDiskInfo() { return disk; }

    @Override
    public String toString() {
        return "HSMAllInfo[" + stat + ", " + counter + ", " + disk + "]";
    }
}
