package com.zuberanetworks;

/** The disk words of the HSM's information block, as {@code J_DGetAllInfo} reads them. */
public final class HSMDiskInfo {
    private final int disk;
    private final int storageSize;
    private final int freeStorage;

    public HSMDiskInfo(int disk, int storageSize, int freeStorage) {
        this.disk = disk;
        this.storageSize = storageSize;
        this.freeStorage = freeStorage;
    }

    /** Disks of the HSM. */
    public int getDisk() { return disk; }

    /** Storage size. */
    public int getStorageSize() { return storageSize; }

    /** Free storage. */
    public int getFreeStorage() { return freeStorage; }

    @Override
    public String toString() {
        return "HSMDiskInfo[disk=" + disk + ", storageSize=" + storageSize + ", freeStorage=" + freeStorage + "]";
    }
}
