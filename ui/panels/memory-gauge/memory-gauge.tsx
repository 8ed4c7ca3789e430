import { useEffect } from "preact/hooks";
import type { MemorySlice } from "../../core/controller/memory-slice";
import { useSliceState } from "../../core/controller/use-controller";
import { sizeText } from "../../core/models/size-text";
import "./memory-gauge.css";

const MANAGED_ABOVE_PERCENT = 85;

// Shows the machine's memory while it is drawn, and what the other computers
// that answered lend; the controller asks the host.
export function MemoryGauge({ memory }: { memory: MemorySlice }) {
  const { snapshot, pooledBytes } = useSliceState(memory.store);
  useEffect(() => memory.watch(), [memory]);

  return (
    <div class="memory-gauge" title="Hardware Adaptive RAM Guard - Real-time memory allocation">
      <span class="memory-gauge-label">RAM</span>
      <span class="memory-gauge-value">
        {snapshot.used_ram_gb} / {snapshot.total_ram_gb} GB
      </span>
      {pooledBytes !== null && (
        <span class="memory-gauge-pooled" title="Memory the other computers that answered lend">
          +{sizeText(pooledBytes)} pooled
        </span>
      )}
      {snapshot.ram_percentage > MANAGED_ABOVE_PERCENT && <span class="memory-gauge-tag">managed</span>}
    </div>
  );
}
