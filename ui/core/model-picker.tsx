import { memo } from "preact/compat";
import { useState } from "preact/hooks";
import { CheckIcon, ChevronDownIcon, DownloadIcon } from "./icons";
import type { ModelCatalogEntry } from "./models/catalog";
import { modelName, pickerChoices } from "./models/model-choice";
import { DEFAULT_ACCENT } from "./theme";

// What the picker reads of a catalog entry.
export type PickerModel = Pick<ModelCatalogEntry, "id" | "name" | "size" | "installed"> & { description?: string };

export interface ModelPickerProps {
  /** Where it is drawn: the composer's toolbar or the sidebar's footer. */
  look: "composer" | "sidebar";
  models: readonly PickerModel[];
  selectedModel: string;
  onSelectModel: (id: string) => void;
  onOpenModels: () => void;
  accentColor?: string;
  /** Whether the menu is open, for a holder that keeps it; else the picker does. */
  open?: boolean;
  setOpen?: (open: boolean | ((open: boolean) => boolean)) => void;
}

// The one model picker: the models on disk and the selected one (see
// pickerChoices), the selected one named on its button. Choosing a model or
// asking for more closes the menu; nothing else but its button does.
export const ModelPicker = memo(function ModelPicker(props: ModelPickerProps) {
  const { look, models, selectedModel } = props;
  const [ownOpen, setOwnOpen] = useState(false);
  const open = props.open ?? ownOpen;
  const setOpen = props.setOpen ?? setOwnOpen;
  const listed = pickerChoices(models, selectedModel);
  const name = modelName(models, selectedModel);
  const choose = (id: string) => {
    props.onSelectModel(id);
    setOpen(false);
  };
  const more = () => {
    setOpen(false);
    props.onOpenModels();
  };
  const toggle = () => setOpen((was) => !was);

  if (look === "sidebar") {
    return (
      <>
        <div class="sidebar-footer">
          <button type="button" class="sidebar-model" aria-expanded={open} onClick={toggle}>
            <span class="sidebar-model-text">
              <span class="sidebar-model-label">Model</span>
              <span class="sidebar-model-name">{name}</span>
            </span>
            <ChevronDownIcon size={14} />
          </button>
        </div>

        {open && (
          <div class="sidebar-dropdown" role="menu">
            <div class="sidebar-dropdown-heading">Downloaded Models ({listed.length})</div>
            <div class="sidebar-dropdown-list">
              {listed.map((model) => (
                <button
                  type="button"
                  role="menuitem"
                  key={model.id}
                  data-model-id={model.id}
                  class={model.id === selectedModel ? "sidebar-option sidebar-option-selected" : "sidebar-option"}
                  onClick={() => choose(model.id)}
                >
                  <span class="sidebar-option-top">
                    <span class="sidebar-option-name">{model.name}</span>
                    <span class="sidebar-option-size">{model.size}</span>
                  </span>
                  <span class="sidebar-option-description">{model.description}</span>
                </button>
              ))}
            </div>
            <div class="sidebar-dropdown-rule" />
            <button type="button" class="sidebar-download-more" onClick={more}>
              <DownloadIcon size={12} />
              Download more models...
            </button>
          </div>
        )}
      </>
    );
  }

  const accentColor = props.accentColor ?? DEFAULT_ACCENT;
  return (
    <div class="composer-menu-anchor">
      <button type="button" class="composer-picker" onClick={toggle}>
        <span class="composer-picker-name">{name}</span>
        <ChevronDownIcon size={12} />
      </button>
      {open && (
        <div class="composer-menu composer-models-menu">
          <div class="composer-menu-heading">Downloaded Models ({listed.length})</div>
          {listed.length === 0 ? (
            <div class="composer-menu-empty">No models downloaded yet.</div>
          ) : (
            listed.map((model) => {
              const selected = model.id === selectedModel;
              return (
                <button
                  type="button"
                  key={model.id}
                  class={selected ? "composer-model composer-model-selected" : "composer-model"}
                  onClick={() => choose(model.id)}
                >
                  <span class="composer-model-text">
                    <span class="composer-model-name">{model.name}</span>
                    <span class="composer-model-size">{model.size}</span>
                  </span>
                  {selected && <CheckIcon size={14} class="composer-model-check" style={{ color: accentColor }} />}
                </button>
              );
            })
          )}
          <div class="composer-menu-separator" />
          <button type="button" class="composer-menu-item" onClick={more}>
            <DownloadIcon size={14} />
            <span>Download more models...</span>
          </button>
        </div>
      )}
    </div>
  );
});
