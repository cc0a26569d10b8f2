// The topology dialog: a diagram of the queue's dead-letter and SNS relationships, built from its
// live details, with the queue's ARN and URL to copy and a link to its page in the AWS console.
import type { MouseEvent } from 'react';
import { ExternalLink, Network, X } from 'lucide-react';
import { openUrl } from '../../bridge/shell';
import { isInsideShell } from '../../bridge/transport';
import type { QueueRecord } from '../../bridge/records';
import { BoundedText, titleOf } from '../../components/ui/BoundedText';
import { Button } from '../../components/ui/Button';
import { Dialog, DialogBody, DialogHeader, DialogTitle } from '../../components/ui/Dialog';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { Spinner } from '../../components/ui/Spinner';
import { cn } from '../../lib/cn';
import { CopyButton, type Clipboard } from '../../components/ui/CopyButton';
import sqsIcon from './icons/sqs.svg';
import snsIcon from './icons/sns.svg';
import { buildTopology, consoleUrl, type TopologyNode } from './topology';
import { useTopology } from './useTopology';

export interface TopologyDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  /** The selected queue's summary. */
  queue: QueueRecord;
  /** The listed queues, which name sources whose details did not load. */
  availableQueues: readonly QueueRecord[];
  clipboard: Clipboard;
}

export function TopologyDialog({ open, onOpenChange, queue, availableQueues, clipboard }: TopologyDialogProps) {
  const { data, isLoading, loadError } = useTopology(queue, open);
  const topology = buildTopology(queue, data, availableQueues);
  const { shown } = topology;
  const link = consoleUrl(shown.region, shown.url);

  const openConsole = (event: MouseEvent<HTMLAnchorElement>) => {
    // Inside the desktop shell the system's browser opens it; a plain browser follows the link.
    if (!isInsideShell()) return;
    event.preventDefault();
    openUrl(link).catch((refusal: unknown) => console.error('Failed to open the AWS console:', refusal));
  };

  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      className="w-[min(90vw,1600px)] max-w-[1600px] max-h-[calc(100vh-4rem)]"
    >
      <DialogHeader>
        <div className="flex min-w-0 items-center gap-3">
          <Network aria-hidden="true" className="size-5 shrink-0 text-secondary" />
          <DialogTitle className="truncate font-semibold">
            <BoundedText text={`Topology · ${shown.name}`} />
          </DialogTitle>
        </div>
        <div className="flex shrink-0 items-center gap-2">
          <a className="topology-console-link" href={link} target="_blank" rel="noopener noreferrer" onClick={openConsole}>
            Open in AWS Console
            <ExternalLink aria-hidden="true" className="size-3.5" />
          </a>
          <Button variant="light" size="sm" iconOnly aria-label="Close topology dialog" onClick={() => onOpenChange(false)}>
            <X aria-hidden="true" className="size-4" />
          </Button>
        </div>
      </DialogHeader>

      <DialogBody className="flex flex-col gap-4">
        {loadError !== null && (
          <InlineNotice
            tone="warning"
            title="Queue diagnostics could not be loaded."
            description="Falling back to cached queue relationships. Some topology details may be partial."
          />
        )}
        {isLoading && data.details === null && (
          <div className="topology-loading">
            <Spinner size="sm" />
            Loading topology details...
          </div>
        )}

        <section aria-label="Queue topology graph" className="topology-graph-screen">
          <div aria-hidden="true" className="topology-graph-screen__grid" />
          <div className="topology-graph-scroll" tabIndex={0}>
            <div className="topology-graph">
              {topology.producerNodes.length > 0 && (
                <>
                  <NodeColumn label="Producers" nodes={topology.producerNodes} />
                  <Edge label="publishes via SNS subscription" />
                </>
              )}
              {topology.sourceNodes.length > 0 && (
                <>
                  <NodeColumn label="Dead-letter sources" nodes={topology.sourceNodes} />
                  <Edge label="dead-letters to" dashed />
                </>
              )}
              <div className="topology-center-stack">
                <GraphNode node={topology.centerNode} />
                {topology.targetNode !== null && (
                  <>
                    <div className="topology-duplex-edge">
                      <span aria-hidden="true" className="topology-duplex-edge__line topology-duplex-edge__line--down" />
                      <span className="topology-duplex-edge__label topology-duplex-edge__label--down">dead-letters to</span>
                      <span aria-hidden="true" className="topology-duplex-edge__line topology-duplex-edge__line--up" />
                      <span className="topology-duplex-edge__label topology-duplex-edge__label--up">redrives back</span>
                    </div>
                    <GraphNode node={topology.targetNode} />
                  </>
                )}
                {topology.isEmpty && <p className="topology-graph-empty">No queue relationships were detected for this queue.</p>}
              </div>
              {topology.redriveNodes.length > 0 && (
                <>
                  <Edge label="redrives back to" dashed />
                  <NodeColumn label="Redrive destinations" nodes={topology.redriveNodes} />
                </>
              )}
            </div>
          </div>
        </section>

        <section aria-label="Queue identifiers" className="topology-detail-strip">
          <CopyField label="ARN" value={shown.queue_arn} copyKey="topology-arn" clipboard={clipboard} />
          <CopyField label="URL" value={shown.url} copyKey="topology-url" clipboard={clipboard} />
        </section>

        {!isLoading && topology.isEmpty && (
          <InlineNotice
            tone="info"
            title="No topology relationships were detected."
            description="The diagram only renders detected relationships. Queue policy, redrive policy, or source queue metadata may be missing."
          />
        )}
      </DialogBody>
    </Dialog>
  );
}

function NodeColumn({ label, nodes }: { label: string; nodes: readonly TopologyNode[] }) {
  return (
    <div className="topology-column" role="group" aria-label={label}>
      <div className="topology-column__label">{label}</div>
      {nodes.map((node) => (
        <GraphNode key={`${node.resource ?? ''}\u0000${node.name}`} node={node} />
      ))}
    </div>
  );
}

function Edge({ label, dashed = false }: { label: string; dashed?: boolean }) {
  return (
    <div className={cn('topology-edge topology-edge--right', dashed && 'topology-edge--dashed')}>
      <span aria-hidden="true" className="topology-edge__line" />
      <span className="topology-edge__label">{label}</span>
    </div>
  );
}

const CHIP_TONE_CLASS = {
  accent: 'topology-node__chip--accent',
  warning: 'topology-node__chip--warning',
  neutral: undefined,
} as const;

function GraphNode({ node }: { node: TopologyNode }) {
  return (
    <div
      className={cn('topology-node', `topology-node--${node.kind}`, node.center && 'topology-node--center')}
      title={titleOf(node.resource ?? undefined)}
      data-node-type={node.typeLabel}
    >
      <div className="topology-node__icon">
        <img className="topology-node__aws-icon" src={node.kind === 'sns' ? snsIcon : sqsIcon} alt={node.kind === 'sns' ? 'AWS SNS' : 'AWS SQS'} />
      </div>
      <div className="topology-node__content">
        <div className="topology-node__type">{node.typeLabel}</div>
        <div className="topology-node__name">
          <BoundedText text={node.name} />
        </div>
        {node.suffix !== null && (
          <div className="topology-node__suffix">
            <BoundedText text={node.suffix} />
          </div>
        )}
        {node.chips.length > 0 && (
          <div className="topology-node__chips">
            {node.chips.map((chip) => (
              <span key={chip.label} className={cn('topology-node__chip', CHIP_TONE_CLASS[chip.tone])}>
                {chip.label}
              </span>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

function CopyField({
  label,
  value,
  copyKey,
  clipboard,
}: {
  label: string;
  value: string | null;
  copyKey: string;
  clipboard: Clipboard;
}) {
  if (value === null || value === '') return null;
  return (
    <div className="topology-copy-field">
      <span className="topology-copy-field__label">{label}</span>
      <span className="topology-copy-field__value" title={titleOf(value)}>
        <BoundedText text={value} />
      </span>
      <CopyButton label={`Copy ${label}`} copyKey={copyKey} text={value} clipboard={clipboard} className="topology-copy-field__button" />
    </div>
  );
}
