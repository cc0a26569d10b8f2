// The Settings destination: the current connection, the logs folder, the external-payload settings
// with their save bar, and the deletion of all local data, with a navigation that follows scrolling.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { ArrowLeft, CloudDownload, FolderOpen, HardDrive, Plug, Trash2, TriangleAlert, type LucideIcon } from 'lucide-react';
import { getLogDirectory, purgeLocalData } from '../../bridge/commands';
import type { CallerIdentity } from '../../bridge/records';
import { getAppVersion, openPath } from '../../bridge/shell';
import { Button } from '../../components/ui/Button';
import { useConfirmDialog } from '../../components/ui/ConfirmDialog';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { Switch } from '../../components/ui/Switch';
import { TextField } from '../../components/ui/TextField';
import type { ToastVariant } from '../../hooks/useToast';
import { cn } from '../../lib/cn';
import { connectingHeading, connectionLabel, identityLabel, type Connection } from '../connection';
import { NameListEditor } from './NameListEditor';
import {
  BUILT_IN_PROPERTY_NAMES,
  DEFAULT_PAYLOAD_SETTINGS,
  MANUAL_RETRIEVAL_CAP_BYTES,
  unsavedChangeCount,
  unsavedChangeText,
  type PropertyListKey,
  type SettingsSnapshot,
} from './payloadSettings';
import { reloadPage } from './reloadPage';
import { keepSecretLeftInKeyring } from './secretLeftInKeyring';
import { useSectionSpy } from './sectionSpy';
import type { PayloadSettingsHolder } from './usePayloadSettings';

export interface SettingsScreenProps {
  connection: Connection;
  identity: CallerIdentity | null;
  /** The external-payload settings, held by the application controller across visits. */
  payloadSettings: PayloadSettingsHolder;
  showToast(message: string, variant?: ToastVariant): void;
  /** Opens the connection setup dialog. */
  onEditConnection(): void;
  /** Back to the queues. */
  onReturn(): void;
}

const SECTIONS: readonly { id: string; title: string; icon: LucideIcon }[] = [
  { id: 'connection', title: 'Connection', icon: Plug },
  { id: 'local-data', title: 'Local data', icon: HardDrive },
  { id: 'external-payloads', title: 'External payloads', icon: CloudDownload },
  { id: 'danger-zone', title: 'Danger zone', icon: TriangleAlert },
];
const SECTION_IDS = SECTIONS.map((section) => section.id);

const LIST_ROWS: readonly {
  key: PropertyListKey;
  label: string;
  hint: string;
  inputLabel: string;
  addLabel: string;
}[] = [
  {
    key: 's3_bucket_property_names',
    label: 'S3 bucket properties',
    hint: 'Exact JSON property names that contain an S3 bucket.',
    inputLabel: 'New bucket property',
    addLabel: 'Add bucket property',
  },
  {
    key: 's3_key_property_names',
    label: 'S3 key properties',
    hint: 'Exact JSON property names that contain an S3 object key.',
    inputLabel: 'New key property',
    addLabel: 'Add key property',
  },
  {
    key: 's3_path_property_names',
    label: 'S3 full-path properties',
    hint: 'Exact JSON property names that contain one S3 location.',
    inputLabel: 'New full-path property',
    addLabel: 'Add full-path property',
  },
];

const PURGE_MESSAGE =
  'This deletes all locally cached messages, queues, and preferences from this machine, and makes any ' +
  'messages Ombrel is still holding visible again in SQS. This cannot be undone.';

export function SettingsScreen({
  connection,
  identity,
  payloadSettings: payload,
  showToast,
  onEditConnection,
  onReturn,
}: SettingsScreenProps) {
  const areaRef = useRef<HTMLDivElement>(null);
  const spy = useSectionSpy(SECTION_IDS, areaRef);
  const version = useAppVersion();
  const { confirm, dialog } = useConfirmDialog();
  const [logsError, setLogsError] = useState<string | null>(null);
  const [purgeError, setPurgeError] = useState<string | null>(null);
  const [isPurging, setPurging] = useState(false);

  const shown: SettingsSnapshot = {
    settings: payload.settings ?? DEFAULT_PAYLOAD_SETTINGS,
    thresholdText: payload.thresholdText,
  };
  const baseline = useBaseline(payload, shown);
  const changeCount = baseline ? unsavedChangeCount(shown, baseline) : 0;
  const { settings } = shown;

  const openLogsFolder = async () => {
    setLogsError(null);
    try {
      await openPath(await getLogDirectory());
    } catch (refusal) {
      console.error('Failed to open logs folder:', refusal);
      setLogsError('Could not open the logs folder.');
    }
  };

  const save = async () => {
    if ((await payload.save()) === 'failed') showToast('Failed to save payload retrieval settings');
  };

  const discard = () => {
    if (baseline) payload.restore(baseline.settings, baseline.thresholdText);
  };

  const deleteAllLocalData = async () => {
    setPurgeError(null);
    const confirmed = await confirm({
      title: 'Delete All Local Data',
      icon: <TriangleAlert aria-hidden="true" className="size-5 shrink-0 text-accent-warning" />,
      body: <p>{PURGE_MESSAGE}</p>,
      actionLabel: 'Delete All Data',
    });
    if (!confirmed) return;
    setPurging(true);
    try {
      // The local data is gone either way: a secret the keyring kept is announced by the page that
      // the reload starts.
      const left = await purgeLocalData();
      if (left) keepSecretLeftInKeyring(left);
      reloadPage();
    } catch (refusal) {
      console.error('Failed to purge local data:', refusal);
      setPurgeError('Could not delete local data. Please try again.');
      setPurging(false);
    }
  };

  const config = connection.currentAwsConfig;

  return (
    <div data-testid="settings-screen" className="flex min-h-0 min-w-0 flex-1 flex-col bg-base">
      {/* A field scrolled into view stops above the sticky save bar, not under it. */}
      <div ref={areaRef} onScroll={spy.onScroll} className="relative min-h-0 flex-1 scroll-pb-20 overflow-y-auto">
        <div className="mx-auto w-full max-w-[64rem] px-6 pt-8 pb-12">
          <header className="flex items-start justify-between gap-4">
            <div className="flex flex-col gap-1">
              <p className="font-mono text-micro tracking-[.08em] text-tertiary uppercase">Application</p>
              <h1 className="text-display font-semibold tracking-[-.02em] text-foreground">Settings</h1>
            </div>
            <Button variant="bordered" startContent={<ArrowLeft aria-hidden="true" className="size-4" />} onClick={onReturn}>
              Back to queues
            </Button>
          </header>

          <div className="mt-8 flex items-start gap-10">
            <nav aria-label="Settings sections" className="sticky top-6 hidden w-44 shrink-0 md:block">
              <ul className="flex flex-col gap-0.5">
                {SECTIONS.map(({ id, title, icon: Icon }) => (
                  <li key={id}>
                    <button
                      type="button"
                      data-active={String(spy.activeId === id)}
                      aria-current={spy.activeId === id ? 'true' : undefined}
                      onClick={() => spy.select(id)}
                      className={cn(
                        'flex w-full cursor-pointer items-center gap-2 rounded-2 px-2.5 py-1.5 text-left text-control text-secondary transition-colors',
                        'hover:bg-surface-hover hover:text-foreground focus-visible:outline-2 focus-visible:outline-accent',
                        'data-[active=true]:bg-raised data-[active=true]:font-medium data-[active=true]:text-foreground',
                      )}
                    >
                      <Icon aria-hidden="true" className="size-4 shrink-0" />
                      {title}
                    </button>
                  </li>
                ))}
              </ul>
            </nav>

            <div className="min-w-0 flex-1">
              {version !== null && <p className="mb-4 font-mono text-caption text-tertiary">Ombrel v{version}</p>}
              <div className="divide-y divide-edge-subtle">
                <SettingsSection
                  id="connection"
                  actions={
                    <Button size="sm" variant="bordered" onClick={onEditConnection}>
                      Edit AWS connection
                    </Button>
                  }
                >
                  <SettingRow label="Target">
                    <SettingValue>{config ? connectingHeading(config) : 'Not configured'}</SettingValue>
                  </SettingRow>
                  <SettingRow label="Method">
                    <SettingValue>{config ? connectionLabel(config) : 'Not configured'}</SettingValue>
                  </SettingRow>
                  <SettingRow label="Identity">
                    <SettingValue>{identity ? identityLabel(identity, config) : 'Identity unavailable'}</SettingValue>
                  </SettingRow>
                </SettingsSection>

                <SettingsSection id="local-data" description="Manage cached messages and queues stored on this machine.">
                  <SettingRow label="Application logs" hint="Open the folder holding Ombrel's local log files.">
                    <div className="flex flex-col items-end gap-2">
                      <Button
                        size="sm"
                        variant="bordered"
                        startContent={<FolderOpen aria-hidden="true" className="size-4" />}
                        onClick={() => void openLogsFolder()}
                      >
                        Open logs folder
                      </Button>
                      {logsError && <InlineNotice tone="danger" title={logsError} />}
                    </div>
                  </SettingRow>
                </SettingsSection>

                <SettingsSection
                  id="external-payloads"
                  description="Control when message bodies stored in S3 are retrieved, and which JSON properties identify them."
                >
                  <SettingRow
                    label="Automatically retrieve S3 payloads"
                    labelId="auto-retrieve-label"
                    hint="When off, Ombrel detects S3 pointers but makes no S3 requests until you retrieve a payload."
                  >
                    <Switch
                      aria-labelledby="auto-retrieve-label"
                      checked={settings.s3_auto_retrieve_enabled}
                      onCheckedChange={(enabled) => payload.updateSettings({ s3_auto_retrieve_enabled: enabled })}
                    />
                  </SettingRow>
                  <SettingRow
                    label="Auto-retrieve max size"
                    hint={`Manual retrieval hard cap: ${MANUAL_RETRIEVAL_CAP_BYTES.toLocaleString()} bytes`}
                  >
                    <div className="flex items-center gap-2">
                      <TextField
                        type="number"
                        aria-label="Auto retrieve max bytes"
                        min={1}
                        max={MANUAL_RETRIEVAL_CAP_BYTES}
                        fieldSize="sm"
                        className="w-40"
                        disabled={!settings.s3_auto_retrieve_enabled}
                        value={payload.thresholdText}
                        onChange={(event) => payload.setThresholdText(event.target.value)}
                      />
                      <span className="text-control text-secondary">bytes</span>
                    </div>
                  </SettingRow>
                  {LIST_ROWS.map((row) => (
                    <SettingRow key={row.key} label={row.label} hint={row.hint} wide>
                      <NameListEditor
                        builtInNames={BUILT_IN_PROPERTY_NAMES[row.key]}
                        names={settings[row.key]}
                        onChange={(names) => payload.updateSettings({ [row.key]: names })}
                        inputLabel={row.inputLabel}
                        addLabel={row.addLabel}
                      />
                    </SettingRow>
                  ))}
                  {payload.settingsError && (
                    <InlineNotice tone="danger" title={payload.settingsError} className="mt-3" />
                  )}
                </SettingsSection>

                <SettingsSection id="danger-zone" description="Destructive actions. Each one asks for confirmation first.">
                  <div className="rounded-3 border border-accent-danger-border px-4">
                    <SettingRow
                      label="Delete all local data"
                      hint="Deletes cached messages, queues, and preferences from this machine."
                    >
                      <div className="flex flex-col items-end gap-2">
                        <Button
                          size="sm"
                          variant="bordered"
                          color="danger"
                          loading={isPurging}
                          startContent={<Trash2 aria-hidden="true" className="size-4" />}
                          onClick={() => void deleteAllLocalData()}
                        >
                          Delete all local data…
                        </Button>
                        {purgeError && <InlineNotice tone="danger" title={purgeError} />}
                      </div>
                    </SettingRow>
                  </div>
                </SettingsSection>
              </div>
            </div>
          </div>
        </div>

        {(changeCount > 0 || payload.isSaving) && (
          <div className="sticky bottom-0 z-10 border-t border-edge-subtle bg-surface">
            <div className="mx-auto flex w-full max-w-[64rem] items-center justify-end gap-3 px-6 py-3">
              <span role="status" className="text-control text-secondary">
                {unsavedChangeText(changeCount)}
              </span>
              <Button size="sm" variant="bordered" disabled={payload.isSaving} onClick={discard}>
                Discard
              </Button>
              <Button size="sm" color="primary" disabled={payload.isSaving} onClick={() => void save()}>
                {payload.isSaving ? 'Saving...' : 'Save settings'}
              </Button>
            </div>
          </div>
        )}
      </div>
      {dialog}
    </div>
  );
}

/** The application's version as the shell reports it, or null when it cannot be read. */
function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    getAppVersion()
      .then((value) => {
        if (!gone && typeof value === 'string' && value !== '') setVersion(value);
      })
      .catch((error: unknown) => console.error('Failed to read app version', error));
    return () => {
      gone = true;
    };
  }, []);
  return version;
}

/**
 * The snapshot the unsaved changes are counted against: taken the first time the screen has
 * settings to show (loaded, or the defaults after a failed load), and again after every save that
 * ends without an error. It belongs to this visit of the screen.
 */
function useBaseline(payload: PayloadSettingsHolder, shown: SettingsSnapshot): SettingsSnapshot | null {
  const [baseline, setBaseline] = useState<SettingsSnapshot | null>(null);
  const seenSaves = useRef(payload.savedCount);
  const hasSettings = payload.settings !== null || payload.isLoaded;
  useEffect(() => {
    const saveEnded = payload.savedCount !== seenSaves.current;
    seenSaves.current = payload.savedCount;
    if ((baseline === null && hasSettings) || saveEnded) setBaseline(shown);
  }, [payload.savedCount, baseline, hasSettings, shown]);
  return baseline;
}

function SettingsSection({
  id,
  actions,
  description,
  children,
}: {
  id: string;
  actions?: ReactNode;
  description?: string;
  children: ReactNode;
}) {
  const { title, icon: Icon } = SECTIONS.find((section) => section.id === id)!;
  return (
    <section id={id} aria-labelledby={`${id}-heading`} className="py-8 first:pt-0">
      <div className="flex items-center justify-between gap-3">
        <div className="flex items-center gap-2">
          <Icon aria-hidden="true" className="size-4 shrink-0 text-tertiary" />
          <h2 id={`${id}-heading`} className="text-subheading font-semibold text-foreground">
            {title}
          </h2>
        </div>
        {actions}
      </div>
      {description && <p className="mt-1.5 text-control text-secondary">{description}</p>}
      <div className="mt-3">{children}</div>
    </section>
  );
}

function SettingRow({
  label,
  labelId,
  hint,
  wide = false,
  children,
}: {
  label: string;
  labelId?: string;
  hint?: string;
  /** The control takes the wider share of the row (the name lists). */
  wide?: boolean;
  children: ReactNode;
}) {
  return (
    <div
      className={cn(
        'grid grid-cols-1 gap-3 py-3 md:items-center',
        wide ? 'md:grid-cols-[minmax(0,1fr)_minmax(0,1.4fr)]' : 'md:grid-cols-[minmax(0,1fr)_auto]',
      )}
    >
      <div className="min-w-0">
        <div id={labelId} className="text-control font-medium text-foreground">
          {label}
        </div>
        {hint && <p className="mt-1 text-caption text-muted">{hint}</p>}
      </div>
      <div className={cn('flex min-w-0', !wide && 'md:justify-end')}>{children}</div>
    </div>
  );
}

function SettingValue({ children }: { children: ReactNode }) {
  return <span className="truncate text-control text-secondary">{children}</span>;
}
