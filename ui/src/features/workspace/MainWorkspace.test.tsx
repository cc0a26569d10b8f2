import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { AwsConfig, CallerIdentity, QueueRecord } from '../../bridge/records';
import { TooltipProvider } from '../../components/ui/Tooltip';
import type { ToastControls } from '../../hooks/useToast';
import { mockBridgePerTest } from '../../test/mockBridge';
import { localstack, queue } from '../../test/connectionFixtures';
import { fakeConnection } from '../../test/queueFixtures';
import type { Connection } from '../connection';
import { stagingWith } from '../../test/stagingFixtures';
import type { Staging } from '../staging';
import type { Destination } from './AppRail';
import { MainWorkspace, visibleSidePanel, type MainWorkspaceProps, type WorkspaceSlots } from './MainWorkspace';
import type { ActiveMode } from './WorkspaceToolbar';

const bridge = mockBridgePerTest();

function connectionWith(patch: Partial<Connection> = {}): Connection {
  return fakeConnection({
    currentAwsConfig: localstack,
    setCurrentRegion: vi.fn(async () => undefined),
    credentialsExpired: () => false,
    ...patch,
  });
}

const staging = (counts: Record<string, number> = {}): Staging => stagingWith({ stagedCountByQueueId: counts });

const toast: ToastControls = { toast: null, showToast: vi.fn(), dismissToast: vi.fn(), showCommandError: vi.fn() };

/** Marked stand-ins for the hosted screens, so the tests see which of them is shown. */
const slots: WorkspaceSlots = {
  queueRail: <aside data-testid="queue-rail-slot" />,
  filtersBar: <div data-testid="filters-bar-slot" />,
  messageList: <div data-testid="message-list-slot" />,
  inspectorPanel: <div data-testid="inspector-slot" />,
  facetPanel: <div data-testid="facet-panel-slot" />,
  footer: <div data-testid="workspace-footer-slot" />,
  stagedWorkspace: <div data-testid="staged-workspace-slot" />,
  settings: <div data-testid="settings-slot" />,
};

/** The workspace with its destination and mode held as the controller holds them. */
function Host(props: Partial<MainWorkspaceProps>) {
  const [destination, setDestination] = useState<Destination>('queues');
  const [mode, setMode] = useState<ActiveMode>('live');
  return (
    <TooltipProvider>
      <MainWorkspace
        connection={connectionWith()}
        staging={staging()}
        toast={toast}
        activeDestination={destination}
        onSelectDestination={setDestination}
        onOpenSetup={vi.fn()}
        selectedQueue={null}
        isLiveTailing={false}
        isFetching={false}
        activeMode={mode}
        onActiveModeChange={setMode}
        selectedMessageId={null}
        isFacetPanelOpen={false}
        slots={slots}
        {...props}
      />
    </TooltipProvider>
  );
}

async function listening(name: string) {
  await vi.waitFor(() =>
    expect(bridge().calls.some((c) => c.cmd === 'plugin:event|listen' && c.args?.event === name)).toBe(true),
  );
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

const tab = (name: string) => screen.getByRole('tab', { name: new RegExp(`^${name}`) }) as HTMLButtonElement;

describe('toolbar', () => {
  it('disables both viewer modes and shows a Staged badge of 0 while no queue is selected', () => {
    render(<Host staging={staging({ 'id-orders': 4 })} />);
    for (const name of ['Inspect', 'Staged']) {
      expect(tab(name).disabled).toBe(true);
      expect(tab(name).className).toContain('segmented-tab--disabled');
    }
    expect(tab('Staged').querySelector('.segmented-tab__badge')?.textContent).toBe('0');
  });

  it('counts the selected queue’s staged actions and switches to the Staged slot, without a footer', () => {
    render(<Host selectedQueue={queue('orders')} staging={staging({ 'id-orders': 4, 'id-other': 9 })} />);
    expect(tab('Staged').querySelector('.segmented-tab__badge')?.textContent).toBe('4');
    expect(tab('Inspect').className).toContain('segmented-tab--active');
    expect(screen.getByTestId('workspace-footer-slot')).toBeTruthy();
    fireEvent.click(tab('Staged'));
    expect(tab('Staged').className).toContain('segmented-tab--active');
    expect(tab('Inspect').className).toContain('segmented-tab--inactive');
    expect(screen.getByTestId('staged-workspace-slot')).toBeTruthy();
    expect(screen.queryByTestId('workspace-footer-slot')).toBeNull();
    expect(screen.queryByTestId('filters-bar-slot')).toBeNull();
  });

  const profile: AwsConfig = { target: 'aws', credential_type: { Profile: '' }, region: 'us-east-1' };
  const who: CallerIdentity = { account_id: '123456789012', account_name: 'prod', arn: 'arn', user_id: 'u' };
  it.each([
    ['LocalStack without identity', localstack, null, 'Compatible endpoint: LocalStack', 'Endpoint identity unavailable'],
    ['an unnamed profile', profile, who, 'AWS Profile', 'prod (123456789012)'],
  ])('labels the identity box for %s', (_, config, identity, connectionText, identityText) => {
    render(<Host connection={connectionWith({ currentAwsConfig: config, awsIdentity: identity })} />);
    const box = screen.getByTestId('identity-box');
    expect(within(box).getByText(connectionText)).toBeTruthy();
    expect(within(box).getByText(identityText)).toBeTruthy();
  });

  it('offers the fourteen regions by id and hands the choice to the connection', () => {
    const connection = connectionWith({ currentRegion: 'eu-west-1' });
    render(<Host connection={connection} />);
    fireEvent.keyDown(screen.getByRole('button', { name: 'eu-west-1' }), { key: 'Enter' });
    const menu = screen.getByRole('menu', { name: 'Region selection' });
    expect(within(menu).getAllByRole('menuitem')).toHaveLength(14);
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'ap-southeast-2' }));
    expect(connection.setCurrentRegion).toHaveBeenCalledWith('ap-southeast-2');
  });

  it('shows the Live badge while the selected queue is followed, and never without a selected queue', () => {
    const { rerender } = render(<Host selectedQueue={queue('orders')} />);
    expect(screen.queryByText('Live')).toBeNull();
    rerender(<Host selectedQueue={queue('orders')} isLiveTailing />);
    expect(screen.getByText('Live')).toBeTruthy();
    rerender(<Host selectedQueue={null} isLiveTailing />);
    expect(screen.queryByText('Live')).toBeNull();
  });

  it('marks the drag area for the shell and sends no command when it is pressed', () => {
    render(<Host />);
    const area = screen.getByTestId('window-drag-region');
    expect(area.hasAttribute('data-window-drag-region')).toBe(true);
    const before = bridge().commandNames().length;
    fireEvent.mouseDown(area, { button: 0 });
    fireEvent.mouseUp(area, { button: 0 });
    expect(bridge().commandNames()).toHaveLength(before);
  });
});

describe('app rail and destinations', () => {
  it('keeps the Queues destination in place while Settings shows, and opens help and the setup', () => {
    const onOpenSetup = vi.fn();
    render(<Host onOpenSetup={onOpenSetup} selectedQueue={queue('orders')} selectedMessageId="m1" />);
    const rail = screen.getByRole('navigation', { name: 'App rail' });
    const button = (name: string) => within(rail).getByRole('button', { name });
    expect(button('Queues').className).toContain('app-rail__button--active');
    expect(button('Settings').className).toContain('app-rail__button--inactive');
    expect(button('Help').className).toContain('app-rail__button--utility');

    fireEvent.click(button('Settings'));
    expect(screen.getByTestId('settings-slot')).toBeTruthy();
    expect(screen.getByTestId('queues-destination').hidden).toBe(true);
    expect(screen.getByTestId('inspector-slot')).toBeTruthy();
    expect(button('Settings').className).toContain('app-rail__button--active');

    fireEvent.click(button('Queues'));
    expect(screen.queryByTestId('settings-slot')).toBeNull();
    expect(screen.getByTestId('queues-destination').hidden).toBe(false);

    fireEvent.click(button('AWS credentials'));
    expect(onOpenSetup).toHaveBeenCalled();
    fireEvent.click(button('Help'));
    expect(bridge().calls.find((call) => call.cmd === 'plugin:opener|open_url')?.args?.url).toMatch(/^https:\/\/[^/]+\/docs$/);
  });

  it('shows a toast over the Settings destination', () => {
    render(<Host toast={{ ...toast, toast: { message: 'Live tail stopped: gone', variant: 'error', isExiting: false } }} />);
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.getByRole('alert').textContent).toContain('Live tail stopped: gone');
  });

  it.each([
    ['a selected message', 'm1', false, 'inspector'],
    ['the open facet panel', null, true, 'facets'],
    ['both at once', 'm1', true, null],
    ['neither', null, false, null],
  ] as const)('with %s shows at most one side panel', (_, messageId, facetsOpen, panel) => {
    expect(visibleSidePanel(messageId, facetsOpen)).toBe(panel);
    render(<Host selectedQueue={queue('orders')} selectedMessageId={messageId} isFacetPanelOpen={facetsOpen} />);
    expect(screen.queryByTestId('inspector-slot') !== null).toBe(panel === 'inspector');
    expect(screen.queryByTestId('facet-panel-slot') !== null).toBe(panel === 'facets');
  });

});

describe('menu commands', () => {
  it('dispatches the workspace commands, guarding the fetch', async () => {
    const handlers = { onFocusSearch: vi.fn(), onRefreshMessages: vi.fn(), onClearFilters: vi.fn() };
    const selected: QueueRecord = queue('orders');
    const { rerender } = render(<Host {...handlers} selectedQueue={null} />);
    await listening('menu-command');
    const send = (id: string) => act(() => void bridge().emit('menu-command', id));

    send('refresh-messages');
    expect(handlers.onRefreshMessages).not.toHaveBeenCalled();

    rerender(<Host {...handlers} selectedQueue={selected} />);
    send('refresh-messages');
    expect(handlers.onRefreshMessages).toHaveBeenCalledTimes(1);

    rerender(<Host {...handlers} selectedQueue={selected} isFetching />);
    send('refresh-messages');
    rerender(<Host {...handlers} selectedQueue={selected} />);
    const input = document.createElement('input');
    document.body.append(input);
    input.focus();
    send('refresh-messages');
    input.remove();
    expect(handlers.onRefreshMessages).toHaveBeenCalledTimes(1);

    send('focus-search');
    send('clear-filters');
    expect(handlers.onFocusSearch).toHaveBeenCalledTimes(1);
    expect(handlers.onClearFilters).toHaveBeenCalledTimes(1);

    send('open-settings');
    expect(screen.getByTestId('settings-slot')).toBeTruthy();
  });

  it('closes the open message on Escape', () => {
    const onEscape = vi.fn();
    render(<Host onEscape={onEscape} />);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onEscape).toHaveBeenCalledTimes(1);
  });
});
