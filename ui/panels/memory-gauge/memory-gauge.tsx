import { useEffect } from "preact/hooks";
import type { MemorySlice } from "../../core/controller/memory-slice";
import { useSliceState } from "../../core/controller/use-controller";
import { sizeText } from "../../core/models/size-text";
import "./memory-gauge.css";

const MANAGED_ABOVE_PERCENT = 85;

// As the computer's figures are shown: gibibytes with one decimal.
const gigabytes = (bytes: number) => Number((bytes / 1024 ** 3).toFixed(1));

// Shows the machine's memory while it is drawn, each GPU's beside it, and
// what the other computers that answered lend; the controller asks the host.
export function MemoryGauge({ memory }: { memory: MemorySlice }) {
  const { snapshot, pooledBytes, gpus } = useSliceState(memory.store);
  useEffect(() => memory.watch(), [memory]);

  return (
    <div class="memory-gauge" title="Hardware Adaptive RAM Guard - Real-time memory allocation">
      <span class="memory-gauge-label">RAM</span>
      <span class="memory-gauge-value">
        {snapshot.used_ram_gb} / {snapshot.total_ram_gb} GB
      </span>
      {gpus?.map((gpu) => (
        <span class="memory-gauge-gpu" key={gpu.name} title={gpu.name}>
          <span class="memory-gauge-label">GPU</span>
          <span class="memory-gauge-value">
            {gigabytes(gpu.total_bytes - gpu.free_bytes)} / {gigabytes(gpu.total_bytes)} GB
          </span>
        </span>
      ))}
      {pooledBytes !== null && (
        <span class="memory-gauge-pooled" title="Memory the other computers that answered lend">
          +{sizeText(pooledBytes)} pooled
        </span>
      )}
      {snapshot.ram_percentage > MANAGED_ABOVE_PERCENT && <span class="memory-gauge-tag">managed</span>}
    </div>
  );
}
