import { useMemo } from "preact/hooks";
import { Composer } from "../core/composer";
import type { Controller } from "../core/controller/controller";
import { openChat } from "../core/controller/state";
import { useControllerState, useSliceState } from "../core/controller/use-controller";
import type { ChatFilesSlice } from "../core/controller/chat-files-slice";
import { ChatFilesStatus } from "../core/chat-files-status";
import { Header } from "../core/header";
import { AlertIcon, CloseIcon } from "../core/icons";
import { MessageList } from "../core/message-list";
import type { PickerModel } from "../core/composer";
import { ModelsPage } from "../panels/models-page/models-page";
import { DocumentsPage } from "../panels/documents-page/documents-page";
import { SettingsPanel } from "../panels/settings-panel/settings-panel";
import { MemoryGauge } from "../panels/memory-gauge/memory-gauge";
import { Sidebar, type SidebarModel } from "../panels/sidebar/sidebar";
import { SpotlightOverlay } from "../panels/spotlight-overlay/spotlight-overlay";
import "./app.css";

const NO_MESSAGES: never[] = [];

export interface AppProps {
  controller: Controller;
  models: readonly (PickerModel & SidebarModel)[];
}

// The root layout: the one place that sees the header, the core views and the
// panels, and hands each the state and actions it needs.
export function App({ controller, models }: AppProps) {
  const state = useControllerState(controller.store);
  // One element for every draw, so that the header sees the same children.
  const memoryGauge = useMemo(() => <MemoryGauge memory={controller.memory} />, [controller.memory]);
  const a = controller.actions;
  const chat = openChat(state);
  const title =
    state.view === "models" ? "Models" : state.view === "documents" ? "Documents" : chat ? chat.title : "orvane";

  return (
    <div class={`app ${state.theme}`} data-theme={state.theme}>
      <Sidebar
        chats={state.chats}
        activeChatId={state.activeChatId}
        onSelectChat={a.onSelectChat}
        onNewChat={a.onNewChat}
        onDeleteChat={a.onDeleteChat}
        onExportMarkdown={controller.chatFiles.actions.onExportMarkdown}
        onExportChat={controller.chatFiles.actions.onExportChat}
        selectedModel={state.selectedModel}
        onSelectModel={a.onSelectModel}
        models={models}
        onOpenModels={a.onOpenModels}
        onOpenDocuments={a.onOpenDocuments}
        isOpen={state.sidebarOpen}
        theme={state.theme}
        onToggleTheme={a.onToggleTheme}
        onOpenSettings={a.onOpenSettings}
      />
      <div class="app-main">
        <Header
          state={state}
          title={title}
          onToggleSidebar={a.onToggleSidebar}
          onStartEngine={a.onStartEngine}
          onToggleTheme={a.onToggleTheme}
          onOpenSettings={a.onOpenSettings}
          onBackToChat={a.onBackToChat}
          onOpenSpotlight={a.onOpenSpotlight}
        >
          {memoryGauge}
        </Header>
        {state.chatsUnavailable !== null ? (
          <div class="storage-notice" role="alert">
            <AlertIcon size={14} />
            <span>
              Your chats could not be opened ({state.chatsUnavailable}). They are kept as they were stored; what you
              write now is not saved. Restart Orvane to try again.
            </span>
          </div>
        ) : (
          state.chatsUnsaved && (
            <div class="storage-notice" role="status">
              <AlertIcon size={14} />
              <span>Chats are not being saved: this device's storage is full or unavailable.</span>
            </div>
          )
        )}
        {state.chatsKeptAside && (
          <div class="storage-notice" role="status">
            <AlertIcon size={14} />
            <span>Some stored chats could not be read. A copy of them was kept; the other chats are here.</span>
            <button type="button" class="storage-notice-close" title="Dismiss" onClick={a.onDismissKeptAside}>
              <CloseIcon size={12} />
            </button>
          </div>
        )}
        {state.view === "chat" ? (
          <div class="chat-view">
            <MessageList
              messages={chat ? chat.messages : NO_MESSAGES}
              isStreaming={state.isStreaming}
              accentColor={state.accentColor}
              onRegenerate={a.onRegenerate}
              onEditMessage={a.onEditMessage}
              onShowVersion={a.onShowVersion}
            />
            <Composer
              input={state.input}
              setInput={a.setInput}
              onSend={a.onSend}
              onStop={a.onStop}
              isStreaming={state.isStreaming}
              selectedModel={state.selectedModel}
              onSelectModel={a.onSelectModel}
              models={models}
              onOpenModels={a.onOpenModels}
              accentColor={state.accentColor}
              useDocuments={chat ? chat.useDocuments === true : state.documents.forNewChats}
              onToggleDocuments={a.onToggleUseDocuments}
            />
          </div>
        ) : state.view === "documents" ? (
          <div class="models-view">
            <DocumentsPage
              status={state.documents.status}
              error={state.documents.error}
              embedderPull={state.documents.embedderPull}
              unavailable={state.documents.unavailable}
              onAddFolder={a.onAddDocumentFolder}
              onRemoveFolder={(folder) => void a.onRemoveDocumentFolder(folder)}
              onIndex={(rebuild) => void a.onIndexDocuments(rebuild)}
              onPullEmbeddingModel={() => void a.onPullEmbeddingModel()}
              onBackToChat={a.onBackToChat}
            />
          </div>
        ) : (
          <div class="models-view">
            <ModelsPage
              models={controller.models}
              memory={controller.memory}
              start={state.settings}
              selectedModel={state.selectedModel}
              onChatWithModel={a.onChatWithModel}
              onBackToChat={a.onBackToChat}
              switchWaiting={state.switchWaiting}
            />
          </div>
        )}
      </div>
      {/* The settings panel and the spotlight overlay are drawn above here. */}
      <SettingsPanel
        isOpen={state.settingsOpen}
        onClose={a.onCloseSettings}
        theme={state.theme}
        onToggleTheme={a.onToggleTheme}
        onOpenModels={() => {
          a.onCloseSettings();
          a.onOpenModels();
        }}
        accentColor={state.accentColor}
        onSelectAccent={a.onSelectAccent}
        settings={state.settings}
        onChangeSettings={a.onChangeSettings}
        engineStartedWith={state.engineStartedWith}
        workers={controller.workers}
        memory={controller.memory}
        chatFiles={controller.chatFiles}
      />
      {/* The chats page of the settings says it there. */}
      {!state.settingsOpen && <ChatFilesToast chatFiles={controller.chatFiles} />}
      <SpotlightOverlay
        isOpen={state.spotlightOpen}
        onClose={a.onCloseSpotlight}
        model={state.selectedModel}
        client={controller.engine}
      />
    </div>
  );
}

function ChatFilesToast({ chatFiles }: { chatFiles: ChatFilesSlice }) {
  const s = useSliceState(chatFiles.store);
  if (!s.task && !s.notice) return null;
  return (
    <div class="app-toast">
      <ChatFilesStatus state={s} onDismiss={chatFiles.actions.onDismissNotice} />
    </div>
  );
}
