package com.zuberanetworks;

/** The five counters of the HSM's information block, as {@code J_DGetAllInfo} reads them. */
public final class HSMCounterInfo {
    private final long totalUsers;
    private final long totalObjects;
    private final long databaseSize;
    private final long counter4;
    private final long counter5;

    public HSMCounterInfo(long totalUsers, long totalObjects, long databaseSize, long counter4, long counter5) {
        this.totalUsers = totalUsers;
        this.totalObjects = totalObjects;
        this.databaseSize = databaseSize;
        this.counter4 = counter4;
        this.counter5 = counter5;
    }

    /** Users the HSM holds. */
    public long getTotalUsers() { return totalUsers; }

    /** Objects the HSM holds. */
    public long getTotalObjects() { return totalObjects; }

    /** Size of the HSM's database. */
    public long getDatabaseSize() { return databaseSize; }

    /** The fourth counter (reserved by the HSM). */
    public long getCounter4() { return counter4; }

    /** The fifth counter (reserved by the HSM). */
    public long getCounter5() { return counter5; }

    @Override
    public String toString() {
        return "HSMCounterInfo[users=" + totalUsers + ", objects=" + totalObjects + ", databaseSize=" + databaseSize
                + ", counter4=" + counter4 + ", counter5=" + counter5 + "]";
    }
}
