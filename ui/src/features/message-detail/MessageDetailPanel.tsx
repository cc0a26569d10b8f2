// What the side panel titled "Inspector" holds: the header actions that stage the shown message,
// and the body with the message id, the S3 payload status and the tabs of the message's views.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { FilePenLine, Send, Trash2, X } from 'lucide-react';
import type { CachedMessage, StagedAction } from '../../bridge/records';
import { Button } from '../../components/ui/Button';
import { Chip } from '../../components/ui/Chip';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { Spinner } from '../../components/ui/Spinner';
import { Tabs, type TabItem } from '../../components/ui/Tabs';
import { Tooltip } from '../../components/ui/Tooltip';
import { CopyButton, type Clipboard } from '../../components/ui/CopyButton';
import { CodeView, type CodeViewKind } from './CodeView';
import { IconAction } from '../../components/ui/IconAction';
import { MetadataLedger } from './MetadataLedger';
import {
  attributeRows,
  envelopeRows,
  payloadStatusView,
  rawRecordText,
  shownTab,
  stagedAttributeRows,
  systemRows,
  type InspectorTabKey,
} from './messageView';
import type { Staging } from '../staging';
import type { MessageDetails } from './useMessageDetails';
import { useLatest } from '../../hooks/useLatest';
import { BoundedText, titleOf } from '../../components/ui/BoundedText';

/** What the workspace gives the side panel shell that holds the inspector (its widths are the view state's). */
export const INSPECTOR_TITLE = 'Inspector';
export const INSPECTOR_DRAWER_LABEL = 'Message inspector';

// ---- Header actions ----

function HeaderAction({
  label,
  active = false,
  disabled = false,
  onPress,
  children,
}: {
  label: string;
  active?: boolean;
  disabled?: boolean;
  onPress(): void;
  children: ReactNode;
}) {
  return (
    <IconAction
      label={label}
      aria-pressed={active}
      data-active={active ? 'true' : undefined}
      disabled={disabled}
      className="inspector-header-action"
      onClick={onPress}
    >
      {children}
    </IconAction>
  );
}

export interface InspectorHeaderActionsProps {
  messageId: string;
  detail?: CachedMessage;
  stagedAction?: StagedAction;
  staging: Staging;
  onClose(): void;
}

/** Stage Delete, Stage Send, Stage Edit & Send and Close inspector, for the panel's header. */
export function InspectorHeaderActions({ messageId, detail, stagedAction, staging, onClose }: InspectorHeaderActionsProps) {
  const { stageSingleAction, stageEditSend } = staging;
  const stagedType = stagedAction?.action_type;
  const editLabel = stagedType === 'edit_send' ? 'Edit staged changes' : 'Stage Edit & Send';
  return (
    <div className="inspector-header-actions">
      <HeaderAction
        label="Stage Delete"
        active={stagedType === 'delete'}
        disabled={!stageSingleAction}
        onPress={() => stageSingleAction?.('delete', messageId)}
      >
        <Trash2 aria-hidden="true" className="size-4" />
      </HeaderAction>
      <HeaderAction
        label="Stage Send"
        active={stagedType === 'send'}
        disabled={!stageSingleAction}
        onPress={() => stageSingleAction?.('send', messageId)}
      >
        <Send aria-hidden="true" className="size-4" />
      </HeaderAction>
      <HeaderAction
        label={editLabel}
        active={stagedType === 'edit_send'}
        disabled={!stageEditSend || !detail}
        onPress={() => {
          if (detail) stageEditSend?.(detail);
        }}
      >
        <FilePenLine aria-hidden="true" className="size-4" />
      </HeaderAction>
      <HeaderAction label="Close inspector" onPress={onClose}>
        <X aria-hidden="true" className="size-4" />
      </HeaderAction>
    </div>
  );
}

// ---- Body ----

function IdentityRow({ messageId, clipboard }: { messageId: string; clipboard: Clipboard }) {
  return (
    <div className="inspector-identity-row">
      <span className="inspector-identity-row__label">Message ID</span>
      <div className="inspector-identity-row__value">
        <Tooltip content={<BoundedText text={messageId} />}>
          <span className="inspector-identity-row__pill" data-testid="inspector-message-id">
            <BoundedText text={messageId} />
          </span>
        </Tooltip>
        <CopyButton label="Copy message ID" copyKey="detail-id" text={messageId} clipboard={clipboard} />
      </div>
    </div>
  );
}

function PayloadStatus({ detail, details }: { detail: CachedMessage; details: MessageDetails }) {
  const status = payloadStatusView(detail);
  if (!status) return null;
  const retrieving = details.retrievingMessageId === detail.message_id;
  return (
    <div className="inspector-payload-status" data-testid="inspector-payload-status">
      <div className="flex items-center gap-2">
        <Chip color={status.tone} className="shrink-0">
          S3 Payload
        </Chip>
        <span className="min-w-0 flex-1 truncate text-caption text-secondary" title={titleOf(status.summary)}>
          <BoundedText text={status.summary} />
        </span>
        {status.canRetrieve && (
          <Button
            size="sm"
            color="primary"
            className="shrink-0"
            disabled={retrieving}
            onClick={() => void details.retrievePayload(detail)}
          >
            {retrieving ? 'Retrieving...' : 'Retrieve'}
          </Button>
        )}
      </div>
      {status.detail !== undefined && (
        <p className="mt-1 truncate text-micro text-tertiary" title={titleOf(status.detail)}>
          <BoundedText text={status.detail} />
        </p>
      )}
      {status.note !== undefined && (
        <p className="mt-1 text-micro text-secondary" data-testid="inspector-payload-note">
          {status.note}
        </p>
      )}
    </div>
  );
}

interface CodeSource {
  text: string;
  kind: CodeViewKind;
}

/** A message text's code view source: coloured in its pretty form, copied in its copy form. */
function textSource(text: string | null | undefined): CodeSource {
  return { text: text ?? '', kind: 'message' };
}

function useMessageViews(detail: CachedMessage, stagedAction: StagedAction | undefined) {
  const views = useMemo(() => {
    return {
      body: textSource(detail.body),
      s3: detail.resolved_body ? textSource(detail.resolved_body) : undefined,
      attributes: attributeRows(detail.attributes),
      envelope: envelopeRows(detail.body),
      system: systemRows(detail),
      raw: { text: rawRecordText(detail), kind: 'json' } satisfies CodeSource,
    };
  }, [detail]);
  const staged = useMemo(
    () =>
      stagedAction?.action_type === 'edit_send'
        ? { source: textSource(stagedAction.edited_body), attributes: stagedAttributeRows(stagedAction) }
        : undefined,
    [stagedAction],
  );
  return { ...views, staged };
}

function CodePane({ children }: { children: ReactNode }) {
  return <div className="inspector-tab-pane inspector-tab-pane--fill h-full pt-3">{children}</div>;
}

function LedgerPane({ children }: { children: ReactNode }) {
  return <div className="inspector-tab-pane h-full pt-3">{children}</div>;
}

function MessageTabs({
  detail,
  stagedAction,
  clipboard,
}: {
  detail: CachedMessage;
  stagedAction: StagedAction | undefined;
  clipboard: Clipboard;
}) {
  const [chosen, setChosen] = useState<InspectorTabKey>('body');
  const views = useMessageViews(detail, stagedAction);
  const shown = shownTab(chosen, {
    staged: views.staged !== undefined,
    s3: views.s3 !== undefined,
    envelope: views.envelope.length > 0,
  });

  const code = (source: CodeSource, label: string, copyLabel: string, copyKey: string) => (
    <CodeView {...source} label={label} copyLabel={copyLabel} copyKey={copyKey} clipboard={clipboard} />
  );

  const items: TabItem[] = [
    { key: 'body', title: 'Body', content: <CodePane>{code(views.body, 'Message body', 'Copy message body', 'detail-body')}</CodePane> },
  ];
  if (views.staged) {
    items.push({
      key: 'staged',
      title: 'Staged edit',
      content: (
        <CodePane>
          {code(views.staged.source, 'Staged body', 'Copy staged body', 'detail-staged-body')}
          {views.staged.attributes.length > 0 && (
            <div className="mt-3 max-h-[40%] shrink-0 overflow-y-auto">
              <MetadataLedger rows={views.staged.attributes} label="Staged attributes" />
            </div>
          )}
        </CodePane>
      ),
    });
  }
  if (views.s3) {
    items.push({ key: 's3', title: 'S3', content: <CodePane>{code(views.s3, 'S3 payload', 'Copy S3 payload', 'detail-s3')}</CodePane> });
  }
  items.push({
    key: 'attributes',
    title: `Attributes (${views.attributes.length})`,
    content: (
      <LedgerPane>
        <MetadataLedger
          rows={views.attributes}
          label="Attributes"
          emptyText="This message only includes system-managed metadata."
        />
      </LedgerPane>
    ),
  });
  if (views.envelope.length > 0) {
    items.push({
      key: 'envelope',
      title: 'Envelope',
      content: (
        <LedgerPane>
          <MetadataLedger rows={views.envelope} label="Envelope" />
        </LedgerPane>
      ),
    });
  }
  items.push(
    {
      key: 'system',
      title: 'System',
      content: (
        <LedgerPane>
          <MetadataLedger rows={views.system} label="System" />
        </LedgerPane>
      ),
    },
    { key: 'raw', title: 'Raw', content: <CodePane>{code(views.raw, 'Raw message JSON', 'Copy raw message JSON', 'detail-raw')}</CodePane> },
  );

  return (
    <Tabs
      items={items}
      selectedKey={shown}
      onSelectionChange={(key) => setChosen(key as InspectorTabKey)}
      label="Message views"
      className="inspector-tab-panel"
      listClassName="shrink-0 overflow-x-auto [&>*]:shrink-0 [&>*]:whitespace-nowrap"
    />
  );
}

export interface InspectorBodyProps {
  messageId: string;
  details: MessageDetails;
  stagedAction?: StagedAction;
  /** The workspace's clipboard copy and its "copied" marker (useCopy). */
  clipboard: Clipboard;
}

/** The inspector's content for one message; its detail is asked for when there is none yet. */
export function InspectorBody({ messageId, details, stagedAction, clipboard }: InspectorBodyProps) {
  const found = details.detailFor(messageId);
  const detail = found?.message_id === messageId ? found : undefined;
  const error = details.errorFor(messageId);
  const hasDetail = detail !== undefined;

  const latest = useLatest(details);
  useEffect(() => {
    if (!hasDetail) void latest.current.loadMessageDetail(messageId);
  }, [messageId, hasDetail, latest]);

  let content: ReactNode;
  if (detail) {
    content = (
      <>
        <PayloadStatus detail={detail} details={details} />
        <MessageTabs key={messageId} detail={detail} stagedAction={stagedAction} clipboard={clipboard} />
      </>
    );
  } else if (error !== undefined) {
    content = (
      <InlineNotice
        tone="danger"
        title="Unable to load message details"
        description={error}
        endContent={
          <Button
            size="sm"
            variant="flat"
            color="danger"
            aria-label="Retry message details"
            onClick={() => void details.loadMessageDetail(messageId)}
          >
            Retry
          </Button>
        }
      />
    );
  } else {
    content = (
      <div className="flex flex-col items-center gap-2 px-4 py-10 text-center">
        <Spinner size="md" />
        <h3 className="text-subheading font-semibold text-foreground">Loading message details...</h3>
        <p className="text-caption text-secondary">
          Fetching the full payload so the inspector can show body, attributes, and raw JSON.
        </p>
      </div>
    );
  }

  return (
    <div className="inspector-panel" data-testid="inspector-panel">
      <IdentityRow messageId={messageId} clipboard={clipboard} />
      {content}
    </div>
  );
}
