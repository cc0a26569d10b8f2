// A queue's name, URL or ARN is outside text: a server may list one that holds a letter with 60,000
// combining marks. Every place that names a queue draws it bounded (in pieces, its titles shortened);
// the queue tools' dialogs and the staged rows are tested with their features.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { useEffect, type ReactNode } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../../bridge/mock';
import { useConfirmDialog } from '../../components/ui/ConfirmDialog';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { Select } from '../../components/ui/Select';
import { Toast } from '../../components/ui/Toast';
import { TooltipProvider } from '../../components/ui/Tooltip';
import { requestConfirmation } from '../../lib/confirm';
import { expectBoundedText, LONG_LETTER } from '../../test/boundedText';
import { queueRecord } from '../../test/queueFixtures';
import { FiltersBar, useMessageViewState } from '../filters';
import { QueueLoadBanner } from './QueueLoadBanner';

const NAME = `Q ${LONG_LETTER}`;
const queue = queueRecord(NAME);

let bridge: MockBridge;

beforeAll(() => {
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.setPointerCapture ??= () => undefined;
  Element.prototype.releasePointerCapture ??= () => undefined;
  Element.prototype.scrollIntoView ??= () => undefined;
});

beforeEach(() => {
  bridge = installMockBridge({ responses: { get_queue_ui_state: { ok: null } } });
});

afterEach(() => bridge.uninstall());

function Header() {
  const view = useMessageViewState(queue.id);
  return <FiltersBar selectedQueue={queue} view={view} facetGroups={[]} isLiveTailing={false} />;
}

function Question({ title, body }: { title: string; body: ReactNode }) {
  const { confirm, dialog } = useConfirmDialog();
  useEffect(() => void confirm({ title, body, actionLabel: 'Clear Cache' }), [confirm, title, body]);
  return dialog;
}

const PLACES: { place: string; shown: string; view: () => ReactNode; open?: () => void }[] = [
  { place: 'the queue header', shown: NAME, view: () => <Header /> },
  {
    place: 'a destination select',
    shown: NAME,
    view: () => (
      <Select label="Destination" options={[{ key: queue.id, label: NAME }]} selectedKey={queue.id} onSelectionChange={() => undefined} />
    ),
    open: () => fireEvent.pointerDown(screen.getByRole('combobox'), { button: 0, pointerType: 'mouse' }),
  },
  { place: 'a toast', shown: `Cleared "${NAME}"`, view: () => <Toast toast={{ message: `Cleared "${NAME}"`, variant: 'success', isExiting: false }} onDismiss={() => undefined} /> },
  { place: "a dialog's question", shown: `Purge ${NAME}?`, view: () => <Question title={`Purge ${NAME}?`} body={`All of ${NAME} goes.`} /> },
  { place: 'a notice', shown: `${NAME} failed`, view: () => <InlineNotice title={`${NAME} failed`} description={NAME} /> },
  {
    place: 'the load banner naming the queues it could not read',
    shown: NAME,
    view: () => (
      <QueueLoadBanner
        banner={{ scope: 'partial', failedCount: 1, title: 'Some queues failed', guidance: 'Retry', icon: 'alert', detailLines: [], affectedQueueNames: [NAME], rawText: NAME, autoRetry: false }}
        onRetry={() => undefined}
      />
    ),
    open: () => fireEvent.click(screen.getByRole('button', { name: /details/i })),
  },
];

describe('a queue named with a long character', () => {
  it.each(PLACES)('is drawn bounded by $place', async ({ shown, view, open }) => {
    render(<TooltipProvider>{view()}</TooltipProvider>);
    await act(async () => undefined);
    if (open) await act(async () => open());
    expectBoundedText(document.body, shown);
  });

  it("is shortened in the shell's question box, which lays its text out as one", async () => {
    const asked = vi.spyOn(window, 'confirm').mockReturnValue(true);
    expect(await requestConfirmation(`Clear 2 staged actions for "${NAME}"?`, { okLabel: 'Clear' })).toBe(true);
    const message = asked.mock.calls[0]![0] as string;
    expect(message.startsWith('Clear 2 staged actions for "Q a')).toBe(true);
    expect(message.length).toBeLessThan(2_000);
    asked.mockRestore();
  });
});
